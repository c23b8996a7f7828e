#include "shell/app.h"

namespace kelvo_app::shell {

std::unique_ptr<Runtime> Builder::build(AppConfig, std::string* error) {
  if (error) *error = "not yet";
  return nullptr;
}

}  // namespace kelvo_app::shell
