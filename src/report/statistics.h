// Installer statistics: each step of the user's journey is posted as one JSON record to the
// statistics endpoint of the product's business family. Best effort: nothing here fails the
// caller; the request is bounded by Settings::report_connect_timeout and report_total_timeout so
// an endpoint that never answers cannot hold the page up. Log target "kestrel".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/redact.h"
#include "core/settings.h"

namespace kestrel {

// {"type":..,"app":..,"device":..,"platform":"mac","detail":..}, all strings, in this order.
nlohmann::ordered_json statistics_record(std::string_view type, std::string_view app,
                                         std::string_view device, std::string_view detail);

// The body as posted: compact JSON of the record whose app, device and detail are redacted
// (redact_outbound) against `names` first. The only way a statistics body is made.
std::string statistics_body(std::string_view type, std::string_view app, std::string_view device,
                            std::string_view detail, const PersonalNames& names);

// "https://{host}/statistic/installer/report" for the business ("video", "music", "brenwick",
// "qvr", compared exactly) from Settings::statistics_hosts; nothing for any other business, which
// is no error here (the post warns and sends nothing), and nothing for a business whose host is
// empty: statistics are off and the post sends nothing, without a line.
std::optional<std::string> statistics_endpoint(const Settings& settings, std::string_view business);

// Posts statistics_body for this machine (Content-Type application/json) and waits for the answer,
// whose status and body are ignored; transport errors are dropped, nothing is retried. No Result on
// purpose: no caller could act on a lost statistics record. An unknown business logs the warning
// "Unknown business type: {business}" and sends nothing.
void post_state_to_worker(const Settings& settings, std::string_view type, std::string_view app,
                          std::string_view device, std::string_view business,
                          std::string_view detail);

}  // namespace kestrel
