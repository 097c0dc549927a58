// Preloaded into a process under test: refuses every allocation above
// GASBOX_TEST_MALLOC_LIMIT bytes, as a machine out of memory would.
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t size);
char* getenv(const char* name) noexcept;
unsigned long long strtoull(const char* text, char** end, int base) noexcept;

void* malloc(std::size_t size) noexcept {
  static const char* const limit = getenv("GASBOX_TEST_MALLOC_LIMIT");
  if (limit && size > strtoull(limit, nullptr, 10)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}
}
