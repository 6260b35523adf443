#pragma once
// The four subcommands; each returns the exit status.
#include "tools/vlm-client/options.hpp"

namespace vlm::cli {

int RunStatus(const Arguments& arguments);
int RunChat(const Arguments& arguments);
int RunWatch(const Arguments& arguments);
int RunSend(const Arguments& arguments);

}  // namespace vlm::cli
