"""The Cast channel record, built with python3-protobuf from a descriptor written here.

An independent implementation of the wire format for the tests: the program's own codec
is checked against what protobuf makes of it.
"""
import struct

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

_F = descriptor_pb2.FieldDescriptorProto


def _build():
    fdp = descriptor_pb2.FileDescriptorProto(
        name="kc_test/cast_channel.proto", package="kc_test", syntax="proto2")
    msg = fdp.message_type.add(name="CastMessage")
    ver = msg.enum_type.add(name="ProtocolVersion")
    ver.value.add(name="CASTV2_1_0", number=0)
    pt = msg.enum_type.add(name="PayloadType")
    pt.value.add(name="STRING", number=0)
    pt.value.add(name="BINARY", number=1)
    req, opt = _F.LABEL_REQUIRED, _F.LABEL_OPTIONAL
    for name, number, ftype, label, enum in [
        ("protocol_version", 1, _F.TYPE_ENUM, req, ".kc_test.CastMessage.ProtocolVersion"),
        ("source_id", 2, _F.TYPE_STRING, req, None),
        ("destination_id", 3, _F.TYPE_STRING, req, None),
        ("namespace", 4, _F.TYPE_STRING, req, None),
        ("payload_type", 5, _F.TYPE_ENUM, req, ".kc_test.CastMessage.PayloadType"),
        ("payload_utf8", 6, _F.TYPE_STRING, opt, None),
        ("payload_binary", 7, _F.TYPE_BYTES, opt, None),
    ]:
        f = msg.field.add(name=name, number=number, type=ftype, label=label)
        if enum:
            f.type_name = enum
    pool = descriptor_pool.DescriptorPool()
    pool.Add(fdp)
    desc = pool.FindMessageTypeByName("kc_test.CastMessage")
    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(desc)
    return message_factory.MessageFactory(pool).GetPrototype(desc)


CastMessage = _build()
MAX_BODY = 0xFFFFF


def encode(source, destination, namespace, payload_text):
    """A whole frame: four big-endian length bytes and the protobuf body."""
    m = CastMessage(protocol_version=0, source_id=source, destination_id=destination,
                    namespace=namespace, payload_type=0, payload_utf8=payload_text)
    body = m.SerializeToString()
    return struct.pack(">I", len(body)) + body


def decode(body):
    m = CastMessage()
    m.ParseFromString(body)
    return m
