// The work of the online service's commands (the arguments into the service area, its replies out
// with their keys in byte order as the service's JSON reader keeps them) and of the updater's.
#include "bridge/bodies_int.hpp"
#include "service/service.hpp"

namespace ardeno::bridge::detail {

namespace {

// A sorted-key JSON value keeps its byte order in the ordered form.
Result<ojson> as_reply(Result<service::json> r) {
  if (!r) return fail(std::move(r.error()));
  return ojson(*r);
}

}  // namespace

Result<ojson> corvane_status(const Args&) {
  return service::to_json(service::corvane_status());
}
Result<ojson> corvane_pair(const Args& a) {
  return as_reply(service::corvane_pair(a.text("token")));
}
Result<ojson> corvane_lists(const Args&) {
  return as_reply(service::corvane_lists());
}
Result<ojson> corvane_send(const Args& a) {
  service::SendArgs s;
  s.photo_ids = a.ints("photoIds");
  s.list_id = a.opt_i64("listId");
  s.recipients = a.opt_text("recipients");
  s.subject = a.text("subject");
  s.message = a.opt_text("message");
  s.delivery_mode = a.opt_text("deliveryMode");
  return as_reply(service::corvane_send(s));
}
Result<ojson> corvane_unpair(const Args&) { return reply_of(service::corvane_unpair()); }

Result<ojson> updater_check(const Args&) {
  return reply_of(service::updater_check(service::running_updater()));
}
// Answers only when the install failed, or when the restart came back (a recording restarter).
Result<ojson> updater_install(const Args& a) {
  const auto& restarter = a.app().restarter;
  if (!restarter) return fail("Cannot install the update: this program cannot restart itself");
  return reply_of(service::updater_install(service::running_updater(), *restarter));
}

}  // namespace ardeno::bridge::detail
