// libcurl loaded at the first request instead of at start. Linked in, it brings OpenSSL, GnuTLS,
// Kerberos, LDAP, SSH and some twenty more libraries into the process before the login window
// exists (about 7 MB resident and 9 000 relocations), and curl_global_init reads OpenSSL's
// configuration; nothing before the login talks to the service.
//
// The program defines the libcurl functions the service client calls and is linked with
// --as-needed, so libcurl is not among the libraries it starts with; each definition forwards to
// the real one, loaded on first use. curl_global_init only notes its flags: the real one runs right
// after the library is loaded, before any other call reaches it.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <mutex>

namespace {

struct Curl {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    decltype(&curl_multi_init) multi_init = nullptr;
    decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&curl_multi_perform) multi_perform = nullptr;
    decltype(&curl_multi_info_read) multi_info_read = nullptr;
    decltype(&curl_multi_poll) multi_poll = nullptr;
    decltype(&curl_multi_wakeup) multi_wakeup = nullptr;
    decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
};

std::atomic<long> g_initFlags{CURL_GLOBAL_DEFAULT};

template <typename F> bool Find(void* library, const char* name, F& to) {
    to = reinterpret_cast<F>(dlsym(library, name));
    return to != nullptr;
}

// The loaded library, or nullptr when it cannot be had: every call then fails the way libcurl's
// own do when out of resources, and the request reports it.
const Curl* Loaded() {
    static Curl curl;
    static const Curl* loaded = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        void* library = dlopen(TUVO_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return;
        const bool found = Find(library, "curl_global_init", curl.global_init) &&
                           Find(library, "curl_easy_init", curl.easy_init) &&
                           Find(library, "curl_easy_setopt", curl.easy_setopt) &&
                           Find(library, "curl_easy_getinfo", curl.easy_getinfo) &&
                           Find(library, "curl_easy_perform", curl.easy_perform) &&
                           Find(library, "curl_easy_cleanup", curl.easy_cleanup) &&
                           Find(library, "curl_easy_strerror", curl.easy_strerror) &&
                           Find(library, "curl_slist_append", curl.slist_append) &&
                           Find(library, "curl_slist_free_all", curl.slist_free_all) &&
                           Find(library, "curl_multi_init", curl.multi_init) &&
                           Find(library, "curl_multi_add_handle", curl.multi_add_handle) &&
                           Find(library, "curl_multi_remove_handle", curl.multi_remove_handle) &&
                           Find(library, "curl_multi_perform", curl.multi_perform) &&
                           Find(library, "curl_multi_info_read", curl.multi_info_read) &&
                           Find(library, "curl_multi_poll", curl.multi_poll) &&
                           Find(library, "curl_multi_wakeup", curl.multi_wakeup) &&
                           Find(library, "curl_multi_cleanup", curl.multi_cleanup);
        if (found && curl.global_init(g_initFlags.load()) == CURLE_OK)
            loaded = &curl;
    });
    return loaded;
}

} // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    g_initFlags.store(flags);
    return CURLE_OK;
}

CURL* curl_easy_init() {
    const Curl* curl = Loaded();
    return curl != nullptr ? curl->easy_init() : nullptr;
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    const Curl* curl = Loaded();
    if (curl == nullptr)
        return CURLE_FAILED_INIT;
    // The one argument's type follows from the option's number, as libcurl itself reads it.
    va_list args;
    va_start(args, option);
    CURLcode result = CURLE_BAD_FUNCTION_ARGUMENT;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = curl->easy_setopt(handle, option, va_arg(args, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        result = curl->easy_setopt(handle, option, va_arg(args, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        result = curl->easy_setopt(handle, option, va_arg(args, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        result = curl->easy_setopt(handle, option, va_arg(args, curl_off_t));
    else
        result = curl->easy_setopt(handle, option, va_arg(args, curl_blob*));
    va_end(args);
    return result;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    const Curl* curl = Loaded();
    if (curl == nullptr)
        return CURLE_FAILED_INIT;
    // Every piece of information is written through one pointer.
    va_list args;
    va_start(args, info);
    const CURLcode result = curl->easy_getinfo(handle, info, va_arg(args, void*));
    va_end(args);
    return result;
}

CURLcode curl_easy_perform(CURL* handle) {
    const Curl* curl = Loaded();
    return curl != nullptr ? curl->easy_perform(handle) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* handle) {
    if (const Curl* curl = Loaded(); curl != nullptr)
        curl->easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
    const Curl* curl = Loaded();
    return curl != nullptr ? curl->easy_strerror(code) : "libcurl (" TUVO_CURL_SONAME ") cannot be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    const Curl* curl = Loaded();
    return curl != nullptr ? curl->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (const Curl* curl = Loaded(); curl != nullptr)
        curl->slist_free_all(list);
}

CURLM* curl_multi_init() {
    const Curl* curl = Loaded();
    return curl != nullptr ? curl->multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
    const Curl* curl = Loaded();
    return curl != nullptr ? curl->multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
    const Curl* curl = Loaded();
    return curl != nullptr ? curl->multi_remove_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    const Curl* curl = Loaded();
    return curl != nullptr ? curl->multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    const Curl* curl = Loaded();
    return curl != nullptr ? curl->multi_info_read(multi, left) : nullptr;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* extra, unsigned int count, int timeoutMs, int* ready) {
    const Curl* curl = Loaded();
    return curl != nullptr ? curl->multi_poll(multi, extra, count, timeoutMs, ready) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
    const Curl* curl = Loaded();
    return curl != nullptr ? curl->multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    const Curl* curl = Loaded();
    return curl != nullptr ? curl->multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

} // extern "C"
