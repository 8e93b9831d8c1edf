// libarchive, loaded when an archive is first read or written instead of at
// every start: it is needed only to unpack host-service archives and for the
// proxy's file copies, yet it and what it pulls in (libxml2, ICU, five
// compression libraries) would otherwise be mapped into the agent all day.
//
// The functions the agent calls are defined here under their own names, so
// every caller keeps calling libarchive's API as it is; each one finds the
// real function once and hands its arguments on. Should the library be
// missing, each answers as libarchive answers a failure (no handle,
// ARCHIVE_FATAL) and archive_error_string names what could not be loaded, so
// the unpack or copy fails with that text and the agent keeps running.

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>

#include <string>
#include <type_traits>

namespace {

static_assert(ARCHIVE_VERSION_NUMBER >= 3000000 && ARCHIVE_VERSION_NUMBER < 4000000,
              "libarchive 3 is the library of soname 13");
constexpr const char* kLibrary = "libarchive.so.13";

struct Library {
  void* handle = nullptr;
  std::string error;
};

const Library& library() {
  static const Library loaded = [] {
    Library lib;
    lib.handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == nullptr) lib.error = ::dlerror();
    return lib;
  }();
  return loaded;
}

// The real function of that name, or nullptr.
template <typename Fn>
Fn resolve(const char* name) {
  const Library& lib = library();
  return lib.handle != nullptr ? reinterpret_cast<Fn>(::dlsym(lib.handle, name)) : nullptr;
}

// What libarchive returns for a failure of a function of that result type.
template <typename R>
R unavailable() {
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else if constexpr (std::is_signed_v<R>) {
    return ARCHIVE_FATAL;
  } else {
    return R{};
  }
}

template <typename Fn, typename... Args>
auto forward(Fn fn, Args... args) {
  using R = std::invoke_result_t<Fn, Args...>;
  if (fn == nullptr) return unavailable<R>();
  return fn(args...);
}

}  // namespace

// The real function behind one of the definitions below, found once.
#define REAL(fn)                                                      \
  ([] {                                                               \
    static const auto real = resolve<decltype(&::fn)>(#fn);           \
    return real;                                                      \
  }())

extern "C" {

const char* archive_error_string(archive* a) {
  if (auto real = REAL(archive_error_string)) return real(a);
  const Library& lib = library();
  return lib.error.empty() ? "libarchive lacks archive_error_string" : lib.error.c_str();
}

archive* archive_read_new() { return forward(REAL(archive_read_new)); }
int archive_read_support_filter_gzip(archive* a) { return forward(REAL(archive_read_support_filter_gzip), a); }
int archive_read_support_format_tar(archive* a) { return forward(REAL(archive_read_support_format_tar), a); }
int archive_read_open_filename(archive* a, const char* name, size_t block) {
  return forward(REAL(archive_read_open_filename), a, name, block);
}
int archive_read_open_memory(archive* a, const void* data, size_t size) {
  return forward(REAL(archive_read_open_memory), a, data, size);
}
int archive_read_next_header(archive* a, archive_entry** entry) {
  return forward(REAL(archive_read_next_header), a, entry);
}
la_ssize_t archive_read_data(archive* a, void* buffer, size_t size) {
  return forward(REAL(archive_read_data), a, buffer, size);
}
int archive_read_data_block(archive* a, const void** block, size_t* size, la_int64_t* offset) {
  return forward(REAL(archive_read_data_block), a, block, size, offset);
}
int archive_read_free(archive* a) { return forward(REAL(archive_read_free), a); }

archive* archive_write_new() { return forward(REAL(archive_write_new)); }
int archive_write_set_format_ustar(archive* a) { return forward(REAL(archive_write_set_format_ustar), a); }
int archive_write_set_bytes_in_last_block(archive* a, int bytes) {
  return forward(REAL(archive_write_set_bytes_in_last_block), a, bytes);
}
int archive_write_open_memory(archive* a, void* buffer, size_t size, size_t* used) {
  return forward(REAL(archive_write_open_memory), a, buffer, size, used);
}
int archive_write_header(archive* a, archive_entry* entry) { return forward(REAL(archive_write_header), a, entry); }
la_ssize_t archive_write_data(archive* a, const void* data, size_t size) {
  return forward(REAL(archive_write_data), a, data, size);
}
int archive_write_close(archive* a) { return forward(REAL(archive_write_close), a); }
int archive_write_free(archive* a) { return forward(REAL(archive_write_free), a); }

archive_entry* archive_entry_new() { return forward(REAL(archive_entry_new)); }
void archive_entry_free(archive_entry* e) { forward(REAL(archive_entry_free), e); }
const char* archive_entry_pathname(archive_entry* e) { return forward(REAL(archive_entry_pathname), e); }
la_int64_t archive_entry_size(archive_entry* e) { return forward(REAL(archive_entry_size), e); }
__LA_MODE_T archive_entry_perm(archive_entry* e) { return forward(REAL(archive_entry_perm), e); }
__LA_MODE_T archive_entry_filetype(archive_entry* e) { return forward(REAL(archive_entry_filetype), e); }
void archive_entry_set_pathname(archive_entry* e, const char* name) {
  forward(REAL(archive_entry_set_pathname), e, name);
}
void archive_entry_set_filetype(archive_entry* e, unsigned int type) {
  forward(REAL(archive_entry_set_filetype), e, type);
}
void archive_entry_set_perm(archive_entry* e, __LA_MODE_T perm) { forward(REAL(archive_entry_set_perm), e, perm); }
void archive_entry_set_size(archive_entry* e, la_int64_t size) { forward(REAL(archive_entry_set_size), e, size); }

}  // extern "C"
