#pragma once

// Sets the C library's character set to UTF-8 for the life of the object.
// On POSIX libcurl converts an internationalised host name from that
// character set (a program that never calls setlocale has ASCII only); on
// Windows it converts UTF-8 itself.

#include <clocale>
#include <string>

namespace orv_test {

class Utf8Ctype {
 public:
#ifdef _WIN32
  // Nothing to set (and the C runtime may know no UTF-8 locale).
  Utf8Ctype() = default;
  ~Utf8Ctype() = default;
#else
  Utf8Ctype() : saved_(std::setlocale(LC_CTYPE, nullptr)) {
    ok_ = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  }
  ~Utf8Ctype() { std::setlocale(LC_CTYPE, saved_.c_str()); }
#endif
  Utf8Ctype(const Utf8Ctype&) = delete;
  Utf8Ctype& operator=(const Utf8Ctype&) = delete;

  bool ok() const { return ok_; }

 private:
#ifdef _WIN32
  bool ok_ = true;
#else
  std::string saved_;
  bool ok_ = false;
#endif
};

}  // namespace orv_test
