/*
 * Prints a completed feed as JSON, read from a web address or a local file. The feed is parsed
 * first, and a failure there ends the run before anything is printed. Only then is the signature
 * file beside the feed read separately and summed up under "signature". Both steps run inside
 * with_logs_on_stderr, so that log lines stay out of the JSON on standard output.
 */
#include <iostream>

#include "core/run.h"
#include "core/settings.h"
#include "feed/config.h"
#include "feed/retrieval.h"
#include "feed/signature.h"
#include "net/http_client.h"
#include "net/url.h"
#include "signature_file.h"
#include "verbs.h"

namespace kestrel::feed_tool {
namespace {

constexpr std::string_view kHelp =
    "Reads the feed at an address (http:// or https://) or in a local file and completes it\n"
    "exactly as the installer does: relative file addresses become absolute (online) or files\n"
    "beside the document (offline), and the \"installer\" component is appended. Prints the\n"
    "completed feed as JSON on standard output; the installer's log lines go to standard error.\n"
    "\n"
    "Options:\n"
    "  --fallback URL   the address the installer falls back to when the first gives no\n"
    "                   response (the installer uses https://{feed host}/config/mac/\n"
    "                   {business}/{product}/{brand}/latest-mac.yml); none by default\n"
    "\n"
    "A signed feed (a signature file <feed>.sig beside it) adds \"signature\": the signer's\n"
    "key id (\"keyId\"), the expiry (\"expires\", UTC) and whether this tool's keys\n"
    "(product.json \"feedSigningKeys\") verified it (\"verified\"; with keys configured an\n"
    "unverified feed is refused, as the installer refuses it).\n"
    "\n"
    "Proxies come from HTTP_PROXY/http_proxy or HTTPS_PROXY/https_proxy as in the installer.\n";

// The text of the signature file beside the feed, or nothing when there is none.
std::optional<std::string> signature_text(const std::string& address, bool online) {
  // For a local feed the signature is read straight from disk. The request below is made only for
  // online feeds.
  if (!online)
    return read_bytes(signature_path(address));
  auto client = create_http_client(product_settings());
  if (!client)
    return std::nullopt;
  HttpRequest request;
  // The suffix is appended to the address text before conversion, so it lands at the very end,
  // after a query string if the address has one.
  request.url = wire_address(address + std::string(kSignatureSuffix));
  request.https_only_redirects = true;
  auto response = (*client)->send(request);
  // A failed request, a status outside 200 to 299 and an oversized body all end as "no signature":
  // a 404 and a dropped connection look the same to the caller. The response is tested first
  // because the other conditions dereference it.
  if (!response || response->status < 200 || response->status >= 300 ||
      response->body.size() > kMaxSignatureFileBytes)
    return std::nullopt;
  return response->body;
}

// {"keyId","expires","verified"} of the feed's signature file, or nothing for an unsigned feed.
std::optional<nlohmann::ordered_json> signature_summary(const std::string& address, bool online) {
  const auto text = signature_text(address, online);
  if (!text)
    return std::nullopt;
  auto parsed = parse_signature_file(*text);
  // A signature file that is there but can't be parsed is reported as an "error" entry in the
  // printed document, so the feed is still shown and the exit status stays 0.
  if (!parsed)
    return nlohmann::ordered_json{{"error", parsed.error().detail}};
  // No signature is checked here: "verified" only says whether keys are configured. It relies on
  // show calling this after the feed was parsed successfully, since with keys configured an
  // unverified feed is refused at that point. Keep that order if this is called from elsewhere.
  return nlohmann::ordered_json{{"keyId", parsed->key_id},
                                {"expires", parsed->expires},
                                {"verified", !product_settings().feed_signing_keys.empty()}};
}

int show(std::span<const std::string> args) {
  std::string address;
  std::string fallback;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--fallback") {
      if (i + 1 >= args.size())
        return fail_with("--fallback needs an address");
      fallback = args[++i];
    } else if (auto bad = take_operand(args[i], address, "show takes one feed address or file")) {
      return fail_with(*bad);
    }
  }
  if (address.empty())
    return fail_with("show needs a feed address or local file (see --help)");

  // The installer's test: an address beginning with "http" is fetched, anything else is a file.
  const bool online = address.starts_with("http");
  // The lambda covers the client setup as well as the parsing, so messages from either are kept
  // off standard output. Its result type is spelled out because the local and the online path, and
  // an early exit through KESTREL_TRY, all have to yield the same Result.
  auto config = with_logs_on_stderr([&]() -> Result<Config> {
    if (!online)
      return parse_yml_from_file(address, product_settings());
    const Settings settings = product_settings();
    const auto client = KESTREL_TRY(create_http_client(settings));
    const RunContext run(run_clock_limits(settings));
    return parse_yml(*client, address, fallback, settings, run);
  });
  if (!config)
    return fail_with(config.error().text());
  nlohmann::ordered_json document = to_json(*config);
  // An unsigned feed gets no "signature" key at all, rather than a null one. As the document is an
  // ordered_json, a newly added key is printed after those from to_json.
  if (auto signature = with_logs_on_stderr([&] { return signature_summary(address, online); }))
    document["signature"] = std::move(*signature);
  // Indents by two spaces and leaves non-ASCII text unescaped. The replace handler puts U+FFFD in
  // place of invalid UTF-8, where the default handler would throw on a feed containing such bytes.
  std::cout << document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return 0;
}

}  // namespace

KESTREL_FEED_VERB(show, "show", "show <feed address or local file> [--fallback URL]",
                  "print the completed feed as JSON", kHelp, show);

}  // namespace kestrel::feed_tool
