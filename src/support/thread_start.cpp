#include "support/thread_start.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <system_error>

namespace vesk::rt {
namespace {

struct Lookup {
  std::uintptr_t address;
  std::size_t tls_size = 0;
};

// The size of the thread-local block of the loaded object that holds
// `lookup->address`.
int find_tls_size(dl_phdr_info* info, std::size_t, void* data) {
  auto* lookup = static_cast<Lookup*>(data);
  bool holds = false;
  std::size_t tls = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && lookup->address >= start && lookup->address < start + ph.p_memsz) holds = true;
    if (ph.p_type == PT_TLS) tls = ph.p_memsz;
  }
  if (!holds) return 0;
  lookup->tls_size = tls;
  return 1;
}

// What glibc asks the heap for when a thread first touches the C++ runtime's
// thread-local data: the block's size (0 when it is not known).
std::size_t cxx_runtime_tls_size() {
  Lookup lookup{.address = reinterpret_cast<std::uintptr_t>(&abi::__cxa_get_globals)};
  ::dl_iterate_phdr(find_tls_size, &lookup);
  return lookup.tls_size;
}

// Whether this thread's small blocks come from a heap (an arena), not each
// from a mapping of its own, which is how glibc serves a thread it could not
// give an arena: such a block spans a whole page.
bool has_heap() noexcept {
  constexpr std::size_t kSmall = 64;
  void* probe = std::malloc(kSmall);
  if (probe == nullptr) return false;
  const bool mapped = ::malloc_usable_size(probe) >= 1024;
  std::free(probe);
  return !mapped;
}

}  // namespace

bool prepare_thread() noexcept {
  if (!has_heap()) return false;
  static const std::size_t size = cxx_runtime_tls_size();
  // The block comes from the heap through malloc, and a failure there ends
  // the process; so the same size is taken and given back first. Given back,
  // it waits in this thread's own cache of free blocks, where the block's
  // allocation right after finds it.
  // (The empty statements keep the compiler from dropping either step: it
  // may fold a malloc given back at once, and the C++ runtime's getter is
  // declared free of side effects.)
  if (size > 0) {
    void* probe = std::malloc(size);
    asm volatile("" : "+r"(probe) : : "memory");
    if (probe == nullptr) return false;
    std::free(probe);
  }
  int pending = std::uncaught_exceptions();  // the first touch of the state makes it
  asm volatile("" : : "r"(pending) : "memory");
  return true;
}

namespace detail {

IoError no_thread(int error) { return io_error_from_code(std::error_code(error, std::generic_category())); }

}  // namespace detail
}  // namespace vesk::rt
