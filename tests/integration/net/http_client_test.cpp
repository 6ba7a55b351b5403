#include "net/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "core/settings.h"
#include "core/task.h"
#include "net/proxy.h"
#include "script_server.h"
#include "support/fake_clock.h"
#include "support/test_servers.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::ScriptConnection;
using test::ScriptRequest;
using test::ScriptServer;

HttpClient make_client(std::chrono::milliseconds timeout = 2s) {
  HttpClient::Options o;
  o.connect_timeout = timeout;
  o.read_timeout = timeout;
  return HttpClient(o);
}

TEST(HttpClient, SendsTheInstallerIdentityAndNoEncodingOrExpect) {
  ScriptServer server([](const ScriptRequest&, ScriptConnection& c) {
    return c.write(test::http_response(200, "hello", "X-One: 1\r\nX-One: 2\r\n"));
  });
  auto r = make_client().send({.url = server.url("/a?b=1")});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->header("x-one"), "2");
  EXPECT_EQ(r->url, server.url("/a?b=1"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].line(), "GET /a?b=1 HTTP/1.1");
  EXPECT_EQ(reqs[0].header("User-Agent"), kUserAgent);
  EXPECT_EQ(reqs[0].header("Accept"), "*/*");
  EXPECT_FALSE(reqs[0].has_header("Accept-Encoding"));
  EXPECT_FALSE(reqs[0].has_header("Expect"));
}

TEST(HttpClient, AnyStatusIsAResponse) {
  ScriptServer server([](const ScriptRequest&, ScriptConnection& c) {
    return c.write(
        test::http_response(404, "<html>Not Found</html>", "Content-Type: text/html\r\n"));
  });
  auto r = make_client().send({.url = server.url("/missing")});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "<html>Not Found</html>");
}

// Path /r/N redirects to /r/N-1 until /r/0 answers.
bool redirect_chain(const ScriptRequest& req, ScriptConnection& c) {
  auto target = req.target();
  int n = std::stoi(target.substr(3));
  if (n == 0) {
    return c.write(test::http_response(200, "end", "X-Final: yes\r\n"));
  }
  return c.write(
      test::http_response(302, "moved", "Location: /r/" + std::to_string(n - 1) + "\r\n"));
}

TEST(HttpClient, FollowsTenRedirectsAndReportsTheFinalHeadOnce) {
  ScriptServer server(redirect_chain);
  int heads = 0;
  HttpResponse seen;
  std::string body;
  auto r = make_client().stream(
      {.url = server.url("/r/10")},
      [&](const HttpResponse& head) {
        ++heads;
        seen = head;
        return true;
      },
      [&](std::string_view piece) {
        body += piece;
        return true;
      });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.header("X-Final"), "yes");
  EXPECT_FALSE(seen.header("Location"));
  EXPECT_EQ(seen.url, server.url("/r/0"));
  EXPECT_EQ(body, "end");
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST(HttpClient, FailsOnTheEleventhRedirect) {
  ScriptServer server(redirect_chain);
  auto r = make_client().send({.url = server.url("/r/11")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("redirect"), std::string::npos) << r.error().text();
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST(HttpClient, RedirectsTurnPostIntoGetLikeABrowser) {
  ScriptServer server([](const ScriptRequest& req, ScriptConnection& c) {
    const auto target = req.target();
    if (target == "/303")
      return c.write(test::http_response(303, "", "Location: /done\r\n"));
    if (target == "/307")
      return c.write(test::http_response(307, "", "Location: /done\r\n"));
    if (target == "/ftp") {
      return c.write(test::http_response(302, "", "Location: ftp://127.0.0.1/x\r\n"));
    }
    return c.write(test::http_response(200, req.line() + "|" + req.body));
  });
  auto client = make_client();
  auto r = client.send({.method = "POST", .url = server.url("/303"), .body = "payload"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "GET /done HTTP/1.1|");
  EXPECT_EQ(r->url, server.url("/done"));
  r = client.send({.method = "POST", .url = server.url("/307"), .body = "payload"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "POST /done HTTP/1.1|payload");
  r = client.send({.url = server.url("/ftp")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("not http or https"), std::string::npos) << r.error().text();
}

// A redirect the rule refuses is the server's failure (kind http, its 3xx status kept), and its
// target is never asked: a request that must stay on https sent to plain http, an empty or a
// malformed address. Without the https rule the same redirect is followed.
TEST(HttpClient, RedirectsTheRuleRefusesAreTheServersFault) {
  ScriptServer plain([](const ScriptRequest& req, ScriptConnection& c) {
    if (req.target() == "/empty")
      return c.write(test::http_response(302, "", "Location: \r\n"));
    if (req.target() == "/malformed")
      return c.write(test::http_response(302, "", "Location: http://[::1/x\r\n"));
    return c.write(test::http_response(200, "plain"));
  });
  test::TempDir root;
  test::NginxServer nginx(
      {.root = root.path(),
       .extra_server_config = "    location = /down { return 302 " + plain.url("/x") + "; }\n"});
  ASSERT_TRUE(nginx.ok());
  HttpClient::Options options;
  options.ca_file = nginx.ca_file();
  const HttpClient client(options);
  struct Case {
    const char* name;
    HttpRequest request;
    std::string refusal;
  };
  const Case cases[] = {
      {"https that must stay https",
       {.url = nginx.https_url("/down"), .https_only_redirects = true},
       "redirect from " + nginx.https_url("/down") +
           " to an address that is not https: " + plain.url("/x")},
      {"an empty address", {.url = plain.url("/empty")}, "to an unusable address: "},
      {"a malformed address",
       {.url = plain.url("/malformed")},
       "to an unusable address: http://[::1/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.send(c.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::http);
    EXPECT_EQ(r.error().status, 302);
    EXPECT_NE(r.error().text().find(c.refusal), std::string::npos) << r.error().text();
  }
  for (const auto& req : plain.requests())
    EXPECT_NE(req.target(), "/x");

  auto followed = client.send({.url = nginx.https_url("/down")});
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->body, "plain");
  EXPECT_EQ(followed->url, plain.url("/x"));
}

TEST(HttpClient, HeadHandlerCanStopBeforeTheBody) {
  // Headers, then the body never comes: stopping at the head must not wait for it. A client that
  // waited would end in the read timeout's failure (or the server's close) instead of the 206.
  ScriptServer server([](const ScriptRequest&, ScriptConnection& c) {
    c.write("HTTP/1.1 206 Partial\r\nContent-Length: 1000000\r\n\r\n");
    c.pause(5s);
    return false;
  });
  bool body_called = false;
  auto r = make_client(3s).stream(
      {.url = server.url("/")}, [](const HttpResponse& h) { return h.status == 200; },
      [&](std::string_view) {
        body_called = true;
        return true;
      });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 206);
  EXPECT_FALSE(body_called);
}

TEST(HttpClient, BodyHandlerCanStopTheTransfer) {
  ScriptServer server([](const ScriptRequest&, ScriptConnection& c) {
    return c.write(test::http_response(200, std::string(200000, 'x')));
  });
  auto r = make_client().stream({.url = server.url("/")}, nullptr,
                                [](std::string_view) { return false; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "transfer stopped by receiver");
}

TEST(HttpClient, InterimContinueIsNotTheFinalHead) {
  ScriptServer server([](const ScriptRequest&, ScriptConnection& c) {
    return c.write("HTTP/1.1 100 Continue\r\n\r\n" + test::http_response(201, "made"));
  });
  int heads = 0;
  long status = 0;
  auto r = make_client().stream(
      {.method = "POST", .url = server.url("/"), .body = "x"},
      [&](const HttpResponse& h) {
        ++heads;
        status = h.status;
        return true;
      },
      [](std::string_view) { return true; });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(status, 201);
}

TEST(HttpClient, SilentServerTimesOutAfterTheReadTimeout) {
  struct Case {
    const char* name;
    std::string before_silence;
  };
  for (const Case& c :
       {Case{"no answer at all", ""},
        Case{"headers then silence", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"}}) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](const ScriptRequest&, ScriptConnection& conn) {
      conn.write(c.before_silence);
      conn.pause(10s);
      return false;
    });
    auto start = std::chrono::steady_clock::now();
    auto r = make_client(400ms).send({.url = server.url("/")});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("timed out"), std::string::npos) << r.error().text();
    EXPECT_GE(took, 400ms);
  }
}

TEST(HttpClient, SlowButSteadyTransferNeverTimesOut) {
  // 12 bytes, one every 150 ms: 1.8 s in all, far beyond the 400 ms read timeout.
  ScriptServer server([](const ScriptRequest&, ScriptConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n");
    for (int i = 0; i < 12; ++i) {
      c.pause(150ms);
      if (!c.write("z"))
        return false;
    }
    return false;
  });
  auto r = make_client(400ms).send({.url = server.url("/")});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, std::string(12, 'z'));
}

// A request of a run that stays under the run's speed floor ends as a timeout naming the host,
// however the machine is loaded: the run's clock is a fake one that the server moves a second
// on before each byte it drips, so the run sees one byte a second against a floor of a megabyte.
TEST(HttpClient, TransferUnderTheRunsSpeedFloorTimesOut) {
  test::FakeTime time;
  ScriptServer server([&](const ScriptRequest&, ScriptConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    for (int i = 0; i < 100000 && !c.stopping(); ++i) {
      time.advance(1s);
      if (!c.write("z"))
        return false;
      c.pause(5ms);
    }
    return false;
  });
  const RunContext run({.stall_budget = 0s,
                        .low_speed_limit = 1'000'000,
                        .low_speed_window = 60s,
                        .waiting_after = 0s},
                       {}, time.now());
  HttpRequest request{.url = server.url("/")};
  request.run = &run;
  auto r = make_client(60s).send(request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::timeout);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(r.error().host, host);
  EXPECT_NE(
      r.error().text().find("download too slow: less than 1000000 bytes/s received from " + host),
      std::string::npos)
      << r.error().text();
}

TEST(HttpClient, TotalTimeoutOfOneRequest) {
  ScriptServer server([](const ScriptRequest&, ScriptConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    for (int i = 0; i < 100 && !c.stopping(); ++i) {
      c.pause(100ms);
      if (!c.write("z"))
        return false;
    }
    return false;
  });
  auto r = make_client(2s).send({.url = server.url("/"), .total_timeout = 500ms});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("timed out"), std::string::npos) << r.error().text();
}

TEST(HttpClient, PostsBodyAndMultipartForm) {
  ScriptServer server([](const ScriptRequest&, ScriptConnection& c) {
    return c.write(test::http_response(200, "ok"));
  });
  auto client = make_client();
  auto r = client.send({.method = "POST",
                        .url = server.url("/json"),
                        .headers = {{"Content-Type", "application/json"}},
                        .body = R"({"a":1})"});
  ASSERT_TRUE(r) << r.error().text();
  std::string big(300000, 'g');
  r = client.send({.method = "POST",
                   .url = server.url("/form"),
                   .form = {{.name = "field", .value = "v1"},
                            {.name = "file",
                             .value = big,
                             .filename = "log.gz",
                             .content_type = "application/gzip"}}});
  ASSERT_TRUE(r) << r.error().text();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].line(), "POST /json HTTP/1.1");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[1].header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_FALSE(reqs[1].has_header("Expect"));
  EXPECT_NE(reqs[1].body.find("name=\"field\"\r\n\r\nv1\r\n"), std::string::npos);
  EXPECT_NE(
      reqs[1].body.find("name=\"file\"; filename=\"log.gz\"\r\nContent-Type: application/gzip"),
      std::string::npos);
  EXPECT_NE(reqs[1].body.find(big), std::string::npos);
}

TEST(HttpClient, RefusedConnectionIsAnError) {
  const test::RefusingPort refusing;  // held for the test: nobody else can take it
  const int port = refusing.port();
  auto r = make_client().send({.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text().empty());
  EXPECT_EQ(r.error().kind, ErrorKind::network);
  EXPECT_EQ(r.error().host, "127.0.0.1:" + std::to_string(port));

  // The server is named without the password, whatever the password holds.
  for (const char* c : {"@", ":", "/", "?", "#", "%"}) {
    SCOPED_TRACE(c);
    const std::string url =
        "http://alice:S3cr" + std::string(c) + "t9@127.0.0.1:" + std::to_string(port) + "/x";
    auto failed = make_client().send({.url = url});
    ASSERT_FALSE(failed);
    for (const std::string& text :
         {failed.error().message, failed.error().detail, failed.error().host.value_or("")}) {
      EXPECT_EQ(text.find("S3cr"), std::string::npos) << text;
    }
  }
}

TEST(HttpClient, OnlyHttpAndHttpsAddresses) {
  auto r = make_client().send({.url = "file:///etc/hostname"});
  ASSERT_FALSE(r);
}

// One client shared by several threads, as a segmented download does.
TEST(HttpClient, SharedByConcurrentTasks) {
  ScriptServer server([](const ScriptRequest& req, ScriptConnection& c) {
    return c.write(test::http_response(200, req.target()));
  });
  auto client = std::make_shared<const HttpClient>(HttpClient::Options{});
  std::vector<Task<bool>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(spawn([client, &server, i] {
      for (int k = 0; k < 5; ++k) {
        auto path = "/t" + std::to_string(i) + "/" + std::to_string(k);
        auto r = client->send({.url = server.url(path)});
        if (!r || r->body != path)
          return false;
      }
      return true;
    }));
  }
  for (auto& t : tasks) {
    auto ok = t.join();
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
  }
  EXPECT_EQ(server.requests().size(), 40u);
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

// The run's clock, not the request's own timeouts, ends a request to a silent server, whatever
// stage it is in; another thread may abandon a request, or cancel its run, at any moment. Each
// waits for the request to be under way first, and none depends on how long anything takes.
TEST(HttpClient, RunClockCancelAndAbandonEndARequestToASilentServer) {
  enum class By { clock, abandon, cancel };
  for (const By by : {By::clock, By::abandon, By::cancel}) {
    SCOPED_TRACE(by == By::clock     ? "the run's clock"
                 : by == By::abandon ? "abandoned"
                                     : "cancelled");
    std::atomic<bool> arrived{false};
    ScriptServer server([&](const ScriptRequest&, ScriptConnection& conn) {
      arrived = true;
      arrived.notify_all();
      conn.pause(60s);
      return false;
    });
    test::FakeTime time;
    std::stop_source stop;
    const RunContext run({.stall_budget = 120s, .low_speed_limit = 0}, stop.get_token(),
                         time.now());
    std::atomic<bool> abandon{false};
    HttpRequest request{.url = server.url("/x")};
    request.run = &run;
    request.abandon = &abandon;
    auto sending = spawn([&] { return make_client(100'000ms).send(request); });
    arrived.wait(false);
    if (by == By::clock) {
      time.advance(121s);
    } else if (by == By::abandon) {
      abandon = true;
    } else {
      stop.request_stop();
    }
    auto joined = sending.join();
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    const Error& e = joined->error();
    if (by == By::cancel) {
      EXPECT_EQ(e.kind, ErrorKind::cancelled);
      EXPECT_EQ(e.text(), "the installation was cancelled");
      EXPECT_NE(e.detail.find(server.url("/x")), std::string::npos) << e.detail;
    } else if (by == By::clock) {
      EXPECT_EQ(e.kind, ErrorKind::timeout);
      const std::string host = "127.0.0.1:" + std::to_string(server.port());
      EXPECT_EQ(e.host, host);
      EXPECT_NE(e.text().find("no data received from " + host), std::string::npos) << e.text();
    } else {
      EXPECT_EQ(e.kind, ErrorKind::cancelled);
      EXPECT_EQ(e.text(), "request abandoned");
    }
  }
}

// no_proxy is read before NO_PROXY, as curl reads them.
TEST(HttpClient, LowerCaseNoProxyWins) {
  Settings settings;
  test::ScopedEnv upper("NO_PROXY", "upper.example");
  test::ScopedEnv lower("no_proxy", "lower.example");
  auto client = create_http_client(settings);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ((*client)->options().no_proxy, "lower.example");
}

}  // namespace
}  // namespace kestrel
