// Stands in for a libcurl older than 7.85, preloaded into the program by a
// test: CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR are refused
// as unknown options, as such a libcurl refuses them; every other option
// goes to the real libcurl.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

extern "C" CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  // Every option's argument is one machine word here: a long, a pointer or
  // a curl_off_t, passed alike.
  va_list ap;
  va_start(ap, option);  // NOLINT(clang-diagnostic-varargs): libcurl's own signature
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (option == CURLOPT_PROTOCOLS_STR || option == CURLOPT_REDIR_PROTOCOLS_STR) return CURLE_UNKNOWN_OPTION;
  using Real = CURLcode (*)(CURL*, CURLoption, ...);
  static const Real kReal = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "curl_easy_setopt"));
  return kReal(handle, option, arg);
}
