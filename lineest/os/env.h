// Process environment and well-known folders.
#pragma once

#include <optional>
#include <string>

namespace lineest::os {

// The value of an environment variable; empty optional when it is unset.
std::optional<std::string> env_value(const char* name);

// The running executable's full path (from /proc/self/exe); empty when the link
// cannot be read.
std::string executable_path();

// The folder holding the running executable (from /proc/self/exe), without a
// trailing slash; empty when the link cannot be read.
std::string executable_dir();

// $HOME, else the password database's home folder; empty when neither exists.
std::string home_dir();

// $XDG_CONFIG_HOME when absolute, else $HOME/.config (empty without a home).
std::string xdg_config_home();

// $XDG_DATA_HOME when absolute, else $HOME/.local/share (empty without a home).
std::string xdg_data_home();

}  // namespace lineest::os
