"""Google Cast and AirPlay services announced over mDNS with python3-zeroconf.

The responder runs on the screens' address (198.51.100.2) of the private test
network and answers queries from this computer there:

    with MdnsServices() as mdns:
        mdns.add("_googlecast._tcp.local.", "tv-1", 8009, {"fn": "TV", "md": "Chromecast"})
        mdns.add("_airplay._tcp.local.", "Kitchen", 7000, {"model": "AppleTV6,2"},
                 addresses=["fd00::5"])
        mdns.register()            # all services at once (probing runs in parallel)
        mdns.update("tv-1", {...}) # re-announce with other TXT properties
"""
import asyncio

from zeroconf import ServiceInfo, Zeroconf

SCREEN_HOST = "198.51.100.2"


class MdnsServices:
    def __init__(self, interface=SCREEN_HOST):
        self._interface = interface
        self._zc = None
        self.infos = {}  # instance -> ServiceInfo

    def add(self, service_type, instance, port, properties, addresses=None, server=None):
        addresses = addresses or [SCREEN_HOST]
        server = server or f"{instance.replace(' ', '-').replace('.', '-')}-host.local."
        info = ServiceInfo(service_type, f"{instance}.{service_type}", port=port,
                           properties=properties, server=server, parsed_addresses=addresses)
        self.infos[instance] = info
        return info

    def __enter__(self):
        self._zc = Zeroconf(interfaces=[self._interface])
        return self

    def _run(self, coro, timeout=30):
        return asyncio.run_coroutine_threadsafe(coro, self._zc.loop).result(timeout)

    def register(self):
        async def all_of():
            tasks = [await self._zc.async_register_service(i) for i in self.infos.values()]
            await asyncio.gather(*tasks)
        self._run(all_of())

    def update(self, instance, properties):
        old = self.infos[instance]
        info = ServiceInfo(old.type, old.name, port=old.port, properties=properties,
                           server=old.server, parsed_addresses=old.parsed_addresses())
        self.infos[instance] = info
        self._zc.update_service(info)

    def __exit__(self, *exc):
        try:
            self._zc.unregister_all_services()
        finally:
            self._zc.close()
