/*
 * Sends each invocation to the bridge or the fetch relay by command name; false means not served
 * here.
 */
#include "main/invoke_handler.h"

#include "bridge/kelvo_bridge.h"
#include "main/qb_fetch.h"

namespace kelvo_app::app {

bool invoke_handler(shell::Invocation& call) {
  if (call.command == "kelvo_bridge") {
    bridge::kelvo_bridge(call);
    return true;
  }
  if (call.command == "qb_fetch") {
    qb_fetch(call);
    return true;
  }
  return false;
}

}  // namespace kelvo_app::app
