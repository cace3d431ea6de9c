// Pairing with the service, its status, forgetting it, and the account's recipient lists.
#include "common/secret_box.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "service/http_int.hpp"
#include "service/link_int.hpp"
#include "service/service.hpp"

namespace ardeno::service {

namespace {

constexpr std::string_view kTokenWhat = "sync_state: corvane_token";

// A failed request as the pairing and the lists word it: a client that could not be made answers
// its own text, anything else is "Could not reach ...".
std::string reach_failure(const detail::HttpError& e) {
  return e.kind == detail::HttpFailure::Build ? e.text : format_text(kCouldNotReach, {e.text});
}

std::optional<std::string> text_at(const json& body, const char* pointer) {
  try {
    const json::json_pointer ptr(pointer);
    if (body.contains(ptr) && body.at(ptr).is_string()) return body.at(ptr).get<std::string>();
  } catch (const json::exception&) {
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

std::optional<std::string> stored_token() {
  auto stored = db::sync_state_get(kTokenKey);
  if (!stored) return std::nullopt;
  return open_secret(*stored, kTokenWhat);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How many bytes of `text` from `at` spell the token, each of its characters as itself or
// percent-encoded (either case of hex digits), a space also as "+", as an address or a form writes
// it; 0 when they do not.
std::size_t token_spelled_at(std::string_view text, std::size_t at, std::string_view token) {
  std::size_t i = at;
  for (const char want : token) {
    if (i >= text.size()) return 0;
    if (text[i] == want || (want == ' ' && text[i] == '+')) {
      ++i;
      continue;
    }
    if (text[i] != '%' || i + 2 >= text.size()) return 0;
    const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0 || static_cast<char>(hi * 16 + lo) != want) return 0;
    i += 3;
  }
  return i - at;
}

}  // namespace

std::string without_token(std::string text, std::string_view token) {
  if (token.empty()) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (const std::size_t n = token_spelled_at(text, at, token); n > 0) {
      out += "***";
      at += n;
    } else {
      out += text[at++];
    }
  }
  return out;
}

nlohmann::json without_token(const nlohmann::json& value, std::string_view token) {
  if (token.empty()) return value;
  if (value.is_string()) return without_token(value.get<std::string>(), token);
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(without_token(item, token));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, item] : value.items()) out[without_token(key, token)] = without_token(item, token);
    return out;
  }
  return value;
}

}  // namespace detail

std::string service_base_url() {
  if (auto stored = db::sync_state_get(kBaseUrlKey)) return *stored;
  return std::string(kDefaultServiceOrigin);
}

nlohmann::ordered_json to_json(const CorvaneStatus& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["email"] = s.email ? nlohmann::ordered_json(*s.email) : nlohmann::ordered_json(nullptr);
  out["paired"] = s.paired;
  out["plan"] = s.plan ? nlohmann::ordered_json(*s.plan) : nlohmann::ordered_json(nullptr);
  return out;
}

CorvaneStatus corvane_status() {
  CorvaneStatus s;
  // The token is only asked whether it is there; its value never leaves the core.
  s.paired = db::sync_state_get(kTokenKey).has_value();
  s.email = db::sync_state_get(kEmailKey);
  s.plan = db::sync_state_get(kPlanKey);
  return s;
}

Status corvane_unpair() {
  const db::SyncStateEntry forget[] = {{kTokenKey, std::nullopt}, {kEmailKey, std::nullopt}, {kPlanKey, std::nullopt}};
  if (auto r = db::sync_state_set_all(forget); !r) return fail("forget the pairing", r.error());
  return {};
}

Result<json> corvane_pair_request(std::string_view base_url, std::string_view token, const Limits& limits) {
  const std::string trimmed(trim_unicode(token));
  auto reply = detail::http_get(std::string(base_url) + "/api/v1/me", trimmed, limits);
  if (!reply) return fail(detail::without_token(reach_failure(reply.error()), trimmed));
  // The body is read before the status is looked at: a reply that is not JSON fails here, whatever
  // its status. What is kept of it, or answered, has the token hidden.
  auto body = detail::token_hidden(detail::decode_json(*reply), trimmed);
  if (!body) return fail(std::move(body.error()));
  if (reply->status == 401) return fail(std::string(kTokenNotRecognised));
  if (reply->status < 200 || reply->status > 299) {
    return fail(detail::without_token(
        format_text(kServiceSaid, {detail::status_with_reason(reply->status), body->dump()}), trimmed));
  }
  // Sealed before anything is written; a token that cannot be sealed is not kept in the clear.
  auto sealed = seal_secret(trimmed);
  if (!sealed) return fail("store the token", sealed.error());
  // The pairing is answered only once it is stored: token, e-mail and plan together or not at all.
  std::vector<db::SyncStateEntry> pairing{{kTokenKey, std::move(*sealed)}};
  if (auto email = text_at(*body, "/user/email")) pairing.emplace_back(kEmailKey, std::move(*email));
  if (auto plan = text_at(*body, "/subscription/plan")) pairing.emplace_back(kPlanKey, std::move(*plan));
  if (auto r = db::sync_state_set_all(pairing); !r) return fail("store the token", r.error());
  return body;
}

Result<json> corvane_pair(std::string_view token, const Limits& limits) {
  return corvane_pair_request(service_base_url(), token, limits);
}

Result<json> corvane_lists_request(std::string_view base_url, std::string_view token, const Limits& limits) {
  auto reply = detail::http_get(std::string(base_url) + "/api/v1/lists", token, limits);
  if (!reply) return fail(detail::without_token(reach_failure(reply.error()), token));
  if (reply->status == 401) return fail(std::string(kPairingExpired));
  // Any other status is the service's answer as it is, less the token: the page finds no lists in an
  // error body.
  return detail::token_hidden(detail::decode_json(*reply), token);
}

Result<json> corvane_lists(const Limits& limits) {
  const std::string base = service_base_url();
  auto token = detail::stored_token();
  if (!token) return fail(std::string(kNotPaired));
  return corvane_lists_request(base, *token, limits);
}

}  // namespace ardeno::service
