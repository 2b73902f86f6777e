// Purely lexical path helpers: no file-system access.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace yorv {

// Runs of "/" become one, "." elements go, ".." removes the element before it
// (and is dropped right after the root), a trailing "/" goes except for the
// root, and an empty result is ".". Leading ".." of a relative path stay.
std::string CleanPath(std::string_view path);
// The text up to the last "/", cleaned; "." when there is no "/".
std::string ParentDir(std::string_view path);
// The text after the last "/", trailing slashes ignored; "." for an empty
// path and "/" for a path of slashes only.
std::string BaseName(std::string_view path);
// From the last "." of the base name to the end, dot included; or "".
std::string Extension(std::string_view path);
// The non-empty parts joined with "/" and cleaned; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);

}  // namespace yorv
