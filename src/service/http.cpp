// The link's HTTP client over libcurl. Each call makes its own easy handle and drops it at the end,
// so no connection, cookie or setting is shared between calls.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "common/text.hpp"
#include "service/http_int.hpp"

namespace ardeno::service::detail {

namespace {

// Runs curl_global_init a single time per process; threads that arrive during that first call wait
// for it to finish. parsed_url calls this before it touches libcurl, and both open_call and
// https_fetch go through parsed_url before they make an easy handle, so the global setup comes
// first on either path.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl objects must go back through their own release functions. These deleters let the
// unique_ptr aliases below do that on every early return.
struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeFree {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
// For strings that libcurl allocates and hands over, which must be released with curl_free and not
// with delete or free.
struct CurlText {
  void operator()(char* p) const { curl_free(p); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using Url = std::unique_ptr<CURLU, UrlFree>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;
using Mime = std::unique_ptr<curl_mime, MimeFree>;

std::unexpected<HttpError> send_failure(std::string text) {
  return std::unexpected(HttpError{HttpFailure::Send, std::move(text)});
}

// One component of a parsed URL as an own copy, or nothing when curl reports an error or the URL
// lacks that part. The copy is made before `owned` releases curl's string.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  std::unique_ptr<char, CurlText> owned(raw);
  return std::string(raw);
}

bool is_loopback_host(std::string_view host) {
  if (iequals_ascii(host, "localhost") || host == "[::1]") return true;
  in_addr v4{};
  const std::string h(host);
  return ::inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// The URL parsed once: the same parse is both checked and used for the transfer.
Result<Url> parsed_url(std::string_view url) {
  global_init_once();
  Url u(curl_url());
  if (!u) return fail("out of memory");
  const std::string text(url);
  // curl reads the text as a C string and would stop at the NUL, so it would check and use a
  // shorter URL than the one given.
  if (text.find('\0') != std::string::npos) return fail("invalid URL: it holds a NUL byte");
  // The flag lets curl parse schemes it cannot transfer, so that ftp or an unknown scheme reaches
  // the test below and is named in the error. Text without any scheme fails here, since no flag
  // asks curl to guess one.
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return fail("invalid URL", curl_url_strerror(rc));
  }
  const auto scheme = url_part(u.get(), CURLUPART_SCHEME).value_or("");
  if (scheme != "http" && scheme != "https") {
    return fail("the URL scheme \"" + scheme + "\" is not allowed; only http and https are");
  }
  if (scheme == "http") {
    const auto host = url_part(u.get(), CURLUPART_HOST).value_or("");
    if (!is_loopback_host(host)) {
      return fail("plain http is allowed only to this computer; " + host + " needs https");
    }
  }
  return u;
}

// The bearer header; a token that would break the header line is refused without quoting it.
Result<Slist> auth_headers(std::string_view token) {
  // A CR or LF would end the header line and let the rest of the token pass as further headers; a
  // NUL would cut the token short in c_str().
  for (const char c : token) {
    if (c == '\r' || c == '\n' || c == '\0') return fail("invalid header value: the token holds a line break");
  }
  const std::string auth = "Authorization: Bearer " + std::string(token);
  // curl_slist_append copies the string, so `auth` may go out of scope. Appending to a list that
  // already has an entry keeps its head, so `list` goes on owning the whole chain.
  Slist list(curl_slist_append(nullptr, auth.c_str()));
  if (!list) return fail("out of memory");
  // curl would otherwise wait for a "100 Continue" before a large body.
  if (!curl_slist_append(list.get(), "Expect:")) return fail("out of memory");
  return list;
}

// Write callback for open_call's handles. A piece that would take the body past kMaxReplyBytes is
// dropped whole; a body of exactly that size is still accepted. Returning less than `len` makes
// curl fail with CURLE_WRITE_ERROR, and the flag lets perform tell this stop from other write
// errors.
size_t collect_body(char* data, size_t size, size_t n, void* arg) {
  auto* reply = static_cast<HttpReply*>(arg);
  const size_t len = size * n;
  if (reply->body.size() + len > kMaxReplyBytes) {
    reply->body_too_large = true;
    return 0;  // stops the transfer
  }
  reply->body.append(data, len);
  return len;
}

// Read callback for one file part; `sent` carries the position between calls. With file_size 100,
// a 64-byte buffer and full reads, the calls give 64, then 36, then 0 for the end. A file that has
// grown since its size was taken is sent only up to file_size. On failure the cause is left in
// read_error, where http_post_form picks it up.
size_t read_file_part(char* buf, size_t size, size_t n, void* arg) {
  auto* part = static_cast<FormPart*>(arg);
  const auto stop = [&](std::string_view cause) {
    part->read_error = format_text("read {}: {}", {path_text(*part->file), cause});
    part->fd.reset();
    return size_t(CURL_READFUNC_ABORT);
  };
  const std::uint64_t left = part->file_size - part->sent;
  // An empty file ends here on the first call and is never opened.
  if (left == 0) {
    part->fd.reset();
    return 0;
  }
  if (!part->fd.valid()) {
    auto fd = open_regular(*part->file);
    if (!fd) return stop(fd.error());
    part->fd = std::move(*fd);
  }
  auto got = read_some(part->fd, buf, static_cast<size_t>(std::min<std::uint64_t>(size * n, left)));
  if (!got) return stop(got.error());
  // file_size was already given to curl as the part's length, so a shorter file cannot be
  // completed and the send has to stop.
  if (*got == 0) return stop("the file became shorter while it was sent");
  part->sent += *got;
  if (part->sent == part->file_size) part->fd.reset();
  return *got;
}

// curl rewinds a part before it sends it; that is the only seek a file part allows.
int seek_file_part(void* arg, curl_off_t offset, int origin) {
  // Dropping the descriptor is the rewind: the next read_file_part finds none open, opens the file
  // afresh and starts at its first byte.
  auto* part = static_cast<FormPart*>(arg);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  part->fd.reset();
  part->sent = 0;
  return CURL_SEEKFUNC_OK;
}

// What one call to the service holds while it runs. curl keeps pointers to the URL, the headers, the
// error buffer and the reply, so a Call stays where it was made; the handle, declared last, is freed
// before what it points to.
struct Call {
  Url url;
  Slist headers;
  char errors[CURL_ERROR_SIZE] = {};
  HttpReply reply;
  Easy easy;

  // Declaring the copy operations also keeps the compiler from generating moves, so a Call can
  // only be handed on by reference.
  Call() = default;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
};

// Checks the URL and the token, then sets up a handle with the settings every call shares.
HttpResult<void> open_call(Call& call, std::string_view url, std::string_view token) {
  // URL and token are both checked before `call` is changed or a handle is made, so a refusal here
  // sends nothing.
  auto u = parsed_url(url);
  if (!u) return send_failure(std::move(u.error()));
  auto headers = auth_headers(token);
  if (!headers) return send_failure(std::move(headers.error()));
  call.url = std::move(*u);
  call.headers = std::move(*headers);
  call.easy.reset(curl_easy_init());
  if (!call.easy) return std::unexpected(HttpError{HttpFailure::Build, "could not start the HTTP client"});
  CURL* e = call.easy.get();
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, call.errors);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CURLU, call.url.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect's target would not have passed parsed_url, so a 3xx reply is returned to the caller
  // with its status.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy from the environment may serve the service, never this computer.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, call.headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &call.reply);
  return {};
}

// Any HTTP status counts as success here: a 404 comes back as a reply, and only a transfer that
// failed is an error. The reply is moved out of `call`, so a Call serves one perform.
HttpResult<HttpReply> perform(Call& call) {
  const CURLcode rc = curl_easy_perform(call.easy.get());
  long status = 0;
  curl_easy_getinfo(call.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  call.reply.status = status;
  if (rc == CURLE_WRITE_ERROR && call.reply.body_too_large) return std::move(call.reply);  // decode_json words it
  // The error buffer holds the more exact text; curl may leave it empty, and then the generic text
  // for the code is used.
  if (rc != CURLE_OK) return send_failure(call.errors[0] != '\0' ? std::string(call.errors) : curl_easy_strerror(rc));
  return std::move(call.reply);
}

}  // namespace

Status check_url(std::string_view url) {
  auto u = parsed_url(url);
  if (!u) return fail(std::move(u.error()));
  return {};
}

HttpResult<HttpReply> http_get(std::string_view url, std::string_view token, const Limits& limits) {
  Call call;
  if (auto opened = open_call(call, url, token); !opened) return std::unexpected(std::move(opened.error()));
  curl_easy_setopt(call.easy.get(), CURLOPT_HTTPGET, 1L);
  // Covers the whole request, connecting included.
  curl_easy_setopt(call.easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limits.request.count()));
  return perform(call);
}

// `parts` is not const because the callbacks record descriptor, position and error in it. curl
// keeps pointers to its elements, so the vector must not be resized until perform has returned.
HttpResult<HttpReply> http_post_form(std::string_view url, std::string_view token, std::vector<FormPart>& parts,
                                     const Limits& limits) {
  Call call;
  if (auto opened = open_call(call, url, token); !opened) return std::unexpected(std::move(opened.error()));
  CURL* e = call.easy.get();

  // Declared after `call`, so it is released before the easy handle it was made from, and it
  // outlives the perform that reads it.
  Mime form(curl_mime_init(e));
  if (!form) return std::unexpected(HttpError{HttpFailure::Build, "could not start the HTTP client"});
  for (auto& p : parts) {
    curl_mimepart* mp = curl_mime_addpart(form.get());
    if (!mp) return std::unexpected(HttpError{HttpFailure::Build, "out of memory"});
    curl_mime_name(mp, p.name.c_str());
    if (p.file) {
      // The length is passed up front, and `&p` comes back as the callbacks' `arg`. No free
      // callback is given because the caller owns the part.
      curl_mime_data_cb(mp, static_cast<curl_off_t>(p.file_size), read_file_part, seek_file_part, nullptr, &p);
    } else {
      curl_mime_data(mp, p.data.data(), p.data.size());
    }
    if (p.filename) curl_mime_filename(mp, p.filename->c_str());
    if (p.content_type) curl_mime_type(mp, p.content_type->c_str());
  }
  curl_easy_setopt(e, CURLOPT_MIMEPOST, form.get());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  // Under one byte a second for the stall time ends it; there is no overall limit.
  const auto stall_s = std::max<long>(1, static_cast<long>((limits.stall.count() + 999) / 1000));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, stall_s);
  auto out = perform(call);
  // When read_file_part aborts, curl knows only that a callback stopped the transfer; the part's
  // own text says which file failed and why.
  if (!out) {
    for (const auto& p : parts) {
      if (!p.read_error.empty()) return send_failure(p.read_error);
    }
  }
  return out;
}

namespace {

struct FetchState {
  const std::function<Status(std::string_view)>* sink;
  const FetchOptions* options;
  std::uint64_t received = 0;
  std::string error = {};
};

// Counts a piece before handing it on, so the one that crosses the bound never reaches the sink:
// with max_bytes 100 and 90 received, a piece of 20 makes 110 and stops the transfer. Earlier
// pieces have been delivered by then, so after an error the sink may hold part of a body.
size_t feed_sink(char* data, size_t size, size_t n, void* arg) {
  auto* st = static_cast<FetchState*>(arg);
  const size_t len = size * n;
  st->received += len;
  if (st->options->max_bytes > 0 && st->received > st->options->max_bytes) {
    st->error = st->options->too_large;
    return 0;
  }
  if (auto ok = (*st->sink)(std::string_view(data, len)); !ok) {
    st->error = std::move(ok.error());
    return 0;  // stops the transfer
  }
  return len;
}

}  // namespace

HttpResult<long> https_fetch(std::string_view url, const FetchOptions& options,
                             const std::function<Status(std::string_view)>& sink) {
  auto u = parsed_url(url);
  if (!u) return send_failure(std::move(u.error()));
  // parsed_url also admits plain http to this computer, so https has to be required separately
  // here.
  if (url_part(u->get(), CURLUPART_SCHEME).value_or("") != "https") {
    return send_failure("only https is allowed: " + std::string(url));
  }
  Easy h(curl_easy_init());
  if (!h) return std::unexpected(HttpError{HttpFailure::Build, "could not start the HTTP client"});
  CURL* e = h.get();
  char errors[CURL_ERROR_SIZE];
  // Lets the test after the transfer recognise a buffer that curl never wrote to.
  errors[0] = '\0';
  FetchState state{&sink, &options};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CURLU, u->get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, feed_sink);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect.count()));
  if (options.total.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total.count()));
  // Rounds up to whole seconds, curl's unit here: 1500 ms gives 2499 / 1000 = 2. The minimum of 1
  // matters because 0 would turn the stall check off.
  const auto stall_s = std::max<long>(1, static_cast<long>((options.stall.count() + 999) / 1000));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, stall_s);
  if (options.max_bytes > 0) {
    // Acts on an announced length only; feed_sink counts the bytes for replies that announce none.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  }
  const std::string ca = options.ca_file.string();
  if (!ca.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
    // Clears the default certificate directory as well; otherwise its authorities could be trusted
    // beside ca_file.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  const CURLcode rc = curl_easy_perform(e);
  // The sink's own words, not a network failure.
  if (!state.error.empty()) return std::unexpected(HttpError{HttpFailure::Build, std::move(state.error)});
  // curl refused the announced length itself, so feed_sink has left no text in `state` and
  // too_large is supplied here.
  if (rc == CURLE_FILESIZE_EXCEEDED) return std::unexpected(HttpError{HttpFailure::Build, options.too_large});
  if (rc != CURLE_OK) return send_failure(errors[0] != '\0' ? std::string(errors) : curl_easy_strerror(rc));
  long status = 0;
  // Reached for any finished transfer, including a 404 or a redirect, whose body has already gone
  // to the sink. The caller must look at the status before using what the sink received.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace ardeno::service::detail
