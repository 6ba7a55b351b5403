#include "report/statistics.h"

#include "core/log.h"
#include "core/redact.h"
#include "core/settings.h"
#include "net/http_client.h"

namespace kestrel {

nlohmann::ordered_json statistics_record(std::string_view type, std::string_view app,
                                         std::string_view device, std::string_view detail) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["type"] = type;
  record["app"] = app;
  record["device"] = device;
  record["platform"] = "mac";
  // A cause may quote an address; its password never leaves the machine.
  record["detail"] = redact_userinfo_in_text(detail);
  return record;
}

std::optional<std::string> statistics_endpoint(const Settings& settings,
                                               std::string_view business) {
  const auto& hosts = settings.statistics_hosts;
  auto it = hosts.find(std::string(business));
  if (it == hosts.end()) {
    return std::nullopt;
  }
  return "https://" + it->second + "/statistic/installer/report";
}

void post_state_to_worker(const Settings& settings, std::string_view type, std::string_view app,
                          std::string_view device, std::string_view business,
                          std::string_view detail) {
  auto record = statistics_record(type, app, device, detail);
  auto endpoint = statistics_endpoint(settings, business);
  if (!endpoint) {
    KLOG_WARN("kestrel", "Unknown business type: {}", business);
    return;
  }
  // Statistics are best effort and stay out of the log: a post that cannot go out, fails or is
  // refused is dropped without a line.
  auto client = create_http_client(settings, settings.report_connect_timeout);
  if (!client) {
    return;
  }
  HttpRequest request;
  request.method = "POST";
  request.url = *endpoint;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  request.connect_timeout = settings.report_connect_timeout;
  request.total_timeout = settings.report_total_timeout;
  (void)(*client)->send(request);  // answer and transport error alike are dropped, as above
}

}  // namespace kestrel
