// The table of every command the pages may call.
#pragma once

#include <span>

#include "app/router.h"

namespace wobbin {

std::span<const router::Command> command_table();

}  // namespace wobbin
