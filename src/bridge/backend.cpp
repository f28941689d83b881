/*
 * Supplies the bridge's backend from real_screen_network().
 */
#include "bridge/endpoints.hpp"
#include "screen/actions.hpp"

namespace kc {

Backend network_backend() { return real_screen_network(); }

}  // namespace kc
