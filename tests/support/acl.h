#pragma once
// POSIX ACLs set with the system's own setfacl, as a user would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace kelvo_test {

// Runs setfacl with the arguments on path (no quotes in either).
inline bool setfacl(const std::string& arguments, const std::filesystem::path& path) {
  return std::system(("setfacl " + arguments + " '" + path.string() + "' 2>/dev/null").c_str()) == 0;
}

// Why ACL rows cannot run in folder; nothing when setfacl is there and the folder's file
// system keeps ACLs.
inline std::optional<std::string> acls_unavailable(const std::filesystem::path& folder) {
  if (std::system("command -v setfacl >/dev/null 2>&1") != 0)
    return "setfacl is missing (Debian package acl, installed by scripts/setup.sh)";
  const auto probe = folder / "acl-probe";
  std::filesystem::create_directory(probe);
  const bool kept = setfacl("-m u:4343:r-x", probe);
  std::filesystem::remove(probe);
  if (!kept) return "the file system of " + folder.string() + " keeps no ACLs";
  return std::nullopt;
}

// Sets the ACL entries on path, failing the test when setfacl refuses them.
inline void set_acl(const std::filesystem::path& path, const std::string& arguments) {
  EXPECT_TRUE(setfacl(arguments, path)) << "setfacl " << arguments << " " << path;
}

}  // namespace kelvo_test
