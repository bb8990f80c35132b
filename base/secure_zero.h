// Zero-filling that the compiler may not drop: used for request bytes and samples before release.
#pragma once

#include <cstddef>
#include <string.h>
#include <vector>

namespace pellora {

inline void secure_zero(void* data, size_t size) {
  if (size != 0) explicit_bzero(data, size);
}

template <typename T>
void secure_zero(std::vector<T>& v) {
  secure_zero(v.data(), v.size() * sizeof(T));
}

}  // namespace pellora
