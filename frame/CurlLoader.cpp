// libcurl, loaded when the first FTP session begins rather than when the
// program starts: the library and the two dozen it brings would otherwise
// be mapped and relocated before the dialog's first frame, for an install
// the operator may never start. The functions the FTP session calls are
// defined here under libcurl's own names, so that the session's code (and
// curl.h's type checks of curl_easy_setopt) stay as they are; each forwards
// to the library's. A library that cannot be loaded makes curl_global_init
// fail, which the session reports as curl that cannot be set up.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

constexpr char kLibrary[] = "libcurl.so.4";

struct CurlApi {
  CURLcode (*global_init)(long);
  void (*global_cleanup)();
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  char* (*easy_escape)(CURL*, const char*, int);
  void (*free)(void*);
  curl_version_info_data* (*version_info)(CURLversion);
};

template <typename F>
bool Bind(void* library, F& function, const char* name) {
  function = reinterpret_cast<F>(::dlsym(library, name));
  return function != nullptr;
}

// Loaded once, on first use; null when the library or a function is missing.
const CurlApi* Api() {
  static const CurlApi* const api = [] () -> const CurlApi* {
    void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static CurlApi loaded{};
    const bool bound = Bind(library, loaded.global_init, "curl_global_init") &&
                       Bind(library, loaded.global_cleanup, "curl_global_cleanup") &&
                       Bind(library, loaded.easy_init, "curl_easy_init") &&
                       Bind(library, loaded.easy_cleanup, "curl_easy_cleanup") &&
                       Bind(library, loaded.easy_reset, "curl_easy_reset") &&
                       Bind(library, loaded.easy_setopt, "curl_easy_setopt") &&
                       Bind(library, loaded.easy_perform, "curl_easy_perform") &&
                       Bind(library, loaded.slist_append, "curl_slist_append") &&
                       Bind(library, loaded.slist_free_all, "curl_slist_free_all") &&
                       Bind(library, loaded.easy_escape, "curl_easy_escape") &&
                       Bind(library, loaded.free, "curl_free") &&
                       Bind(library, loaded.version_info, "curl_version_info");
    return bound ? &loaded : nullptr;
  }();
  return api;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const CurlApi* api = Api();
  return api != nullptr ? api->global_init(flags) : CURLE_FAILED_INIT;
}

// The functions below are reached only after curl_global_init succeeded.
void curl_global_cleanup() { Api()->global_cleanup(); }
CURL* curl_easy_init() { return Api()->easy_init(); }
void curl_easy_cleanup(CURL* handle) { Api()->easy_cleanup(handle); }
void curl_easy_reset(CURL* handle) { Api()->easy_reset(handle); }
CURLcode curl_easy_perform(CURL* handle) { return Api()->easy_perform(handle); }
curl_slist* curl_slist_append(curl_slist* list, const char* text) { return Api()->slist_append(list, text); }
void curl_slist_free_all(curl_slist* list) { Api()->slist_free_all(list); }
char* curl_easy_escape(CURL* handle, const char* text, int length) {
  return Api()->easy_escape(handle, text, length);
}
void curl_free(void* p) { Api()->free(p); }
curl_version_info_data* curl_version_info(CURLversion which) { return Api()->version_info(which); }

// The one argument after the option, passed on in the type its number
// range gives it, as libcurl's own curl_easy_setopt reads it.
#undef curl_easy_setopt
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLcode rc = CURLE_OK;
  const CurlApi* api = Api();
  // long and curl_off_t are one type here, two on other platforms.
  // NOLINTBEGIN(bugprone-branch-clone)
  if (option < CURLOPTTYPE_OBJECTPOINT)
    rc = api->easy_setopt(handle, option, va_arg(args, long));
  else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB)
    rc = api->easy_setopt(handle, option, va_arg(args, curl_off_t));
  else  // data and function pointers, and blobs
    rc = api->easy_setopt(handle, option, va_arg(args, void*));
  // NOLINTEND(bugprone-branch-clone)
  va_end(args);
  return rc;
}

}  // extern "C"
