// Whether a shared library file can be mapped whole. The dynamic loader maps each segment of the file
// and touches its pages while it loads: a segment that reaches past the end of a truncated file ends
// the process with SIGBUS inside dlopen, before any error can be returned. Checking the file's headers
// against its size first turns such a file into a library that is simply not there.
#pragma once

#include <string>

namespace pellora::platform::speech {

// True when `path` is a regular file holding an ELF image of this process's class, byte order and
// machine whose program headers, every segment's file bytes and section headers lie inside the file.
// Reads only the headers; anything it cannot read counts as not whole.
bool library_image_is_whole(const std::string& path);

}  // namespace pellora::platform::speech
