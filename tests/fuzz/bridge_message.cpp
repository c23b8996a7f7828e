// The bridge's message reader: the IPC request body as the shell reads it, then the
// dispatch with long actions that only count. Every body is answered once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/kelvo_bridge.h"
#include "bridge/state.h"
#include "fuzz_support.h"

namespace {

using namespace kelvo_app;

shell::App& app() {
  static shell::App instance = [] {
    shell::AppConfig config;
    config.product_name = "Kelvo Fuzz";
    config.package.name = "Kelvo Fuzz";
    shell::App::StateMap states;
    states[std::type_index(typeid(bridge::State))] = std::make_shared<bridge::State>();
    return shell::App::create(config, std::move(states), [](const std::string&) { return true; });
  }();
  return instance;
}

const bridge::LongActions& counting_actions() {
  static const bridge::LongActions actions{
      [](shell::App, shell::WindowPtr) {},
      [](shell::App, shell::WindowPtr, std::string, std::string) {},
      [](shell::App, shell::WindowPtr, std::string, std::string) {},
      [](shell::App, shell::WindowPtr, std::string, std::string) {},
  };
  return actions;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  std::optional<nlohmann::json> args;
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) args = std::move(parsed);
  // Revealing starts the file manager: a desktop effect, not reading.
  if (args && args->contains("msg") && bridge::message_text_field(args->at("msg"), "t") == "reveal")
    return 0;
  int answers = 0;
  shell::Invocation call{app(), "kelvo_bridge", std::make_shared<kelvo_fuzz::CountingWindow>(), std::move(args),
                         shell::Responder([&answers](bool, std::string) { ++answers; })};
  bridge::kelvo_bridge(call, counting_actions());
  if (answers != 1) kelvo_fuzz::broken("a message not answered exactly once");
  return 0;
}
