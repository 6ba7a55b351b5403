#include "report/statistics.h"

#include "core/log.h"
#include "core/redact.h"
#include "core/settings.h"
#include "net/http_client.h"
#include "report/outbound.h"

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

std::string statistics_body(std::string_view type, std::string_view app, std::string_view device,
                            std::string_view detail, const PersonalNames& names) {
  // The type is the installer's own word; what the page hands in is redacted value by value,
  // before JSON escaping could hide a name from the redaction.
  return statistics_record(type, redact_outbound(app, names), redact_outbound(device, names),
                           redact_outbound(detail, names))
      .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

const std::string* statistics_host(const Settings& settings, std::string_view business) {
  const auto& hosts = settings.statistics_hosts;
  auto it = hosts.find(std::string(business));
  return it == hosts.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<std::string> statistics_endpoint(const Settings& settings,
                                               std::string_view business) {
  const std::string* host = statistics_host(settings, business);
  if (host == nullptr || !is_send_host(*host)) {
    return std::nullopt;
  }
  return "https://" + *host + "/statistic/installer/report";
}

void post_state_to_worker(const Settings& settings, std::string_view type, std::string_view app,
                          std::string_view device, std::string_view business,
                          std::string_view detail) {
  if (statistics_host(settings, business) == nullptr) {
    KLOG_WARN("kestrel", "Unknown business type: {}", business);
    return;
  }
  // A known business whose host the product left empty: statistics are off, nothing is sent.
  auto endpoint = statistics_endpoint(settings, business);
  if (!endpoint) {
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
  request.body = statistics_body(type, app, device, detail, this_machine_names());
  request.connect_timeout = settings.report_connect_timeout;
  request.total_timeout = settings.report_total_timeout;
  (void)(*client)->send(request);  // answer and transport error alike are dropped, as above
}

}  // namespace kestrel
