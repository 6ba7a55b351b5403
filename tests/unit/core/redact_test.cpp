// What may leave the machine: a table of texts as the log, a cause or a statistics detail holds
// them, and what of each is left once redacted. The unchanged rows matter as much as the others:
// a support engineer needs the versions, sizes, checksums, statuses and kinds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/redact.h"

namespace kestrel {
namespace {

const PersonalNames& names() {
  static const PersonalNames n{
      {"/home/alice", "/srv/homes/alice/", "/Users/Alice Smith", "/Users/o\"neil"},
      {"alice", "jo", "root"},
      {"alice-laptop.lan", "alice-laptop", "localhost"},
  };
  return n;
}

struct Case {
  std::string in;
  std::string out;  // empty: the text comes back unchanged
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // What support needs stays as it is.
      {"[2027-01-04][08:15:02][INFO][kestrel] quit app", ""},
      {"version 1.2.3.4", ""},
      {"installer Version: 10.0.0.1", ""},
      {R"({"version":"10.0.0.1"})", ""},
      {"versionNubmer=1.2.3.4&reqType=getconfig", ""},
      {"v1.2.3.4", ""},
      {"parse https://dl.tamrisk.example/latest-mac.yml finish, verison 1.2.3.4, component count 3",
       ""},
      {"https://dl.tamrisk.example/c/ffmpeg-6.1.0.2.7z", ""},
      {"build 1.2.3.4.5", ""},
      {"Tamrisk-Clipway-1.2.3.4.app.7z", ""},
      {"installer version 1.1.6", ""},
      {"md5 d41d8cd98f00b204e9800998ecf8427e", ""},
      {"sha512 z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+"
       "SfaPg==",
       ""},
      {"SHA-256 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", ""},
      {"HTTP status 404: https://dl.tamrisk.example/c/app.7z", ""},
      {"failure kind disk_full: No space left on device (os error 28)", ""},
      {"size 83886080 bytes", ""},
      {"[INFO][kestrel::report] report data sent successfully!", ""},
      {"[ERROR][kestrel::download] Failed to download 1/3 https://dl.tamrisk.example/c/"
       "ffmpeg-6.1.7z: Timeout was reached",
       ""},
      {"uid 00:00:00:00:00:00", ""},
      {"connected to 127.0.0.1:8443", ""},
      {"connected to 127.45.6.7", ""},
      {"listening on [::1]:443", ""},
      {"bind 0.0.0.0:80", ""},
      {"mapped ::ffff:127.0.0.1", ""},
      {"a :: b", ""},
      {"run installer: ~/Applications/Tamrisk Clipway.app", ""},
      {"/Applications/Tamrisk Clipway.app/Contents/MacOS/Tamrisk Clipway", ""},
      {"unpack ffmpeg-6.1.7z into Tamrisk Clipway/com.tamrisk.clipway/ffmpeg", ""},
      {"the download of 52428800 bytes took 12.5 s", ""},
      {"Failed to send form data: 503", ""},
      {"guid 0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b", ""},
      {"malice and palace", ""},
      {"alice2 and jo-jo and jon", ""},
      {"/home/alicebob/x", ""},
      {"12:30:45.123", ""},
      {"2027-01-04T08:15:02Z", ""},
      {"command exit status Some(0)", ""},
      {"kind tls: certificate issuer CN=Corp Inspection CA", ""},
      {"https://dl.tamrisk.example/clipway-for-mac/latest-mac.yml", ""},
      {"sent 1.5 MB of 83.0 MB, 99.9 %", ""},
      {"icon@2x.png", ""},
      {"see Resources/slide00@2x.png here", ""},
      {"foo@bar", ""},
      {"ratio 3:2", ""},
      {"what(): std::filesystem::filesystem_error", ""},
      {"[INFO][kestrel::parser] start get feed info from https://config.tamrisk.example/x.yml", ""},
      {"component \"ffmpeg\" version \"6.1\"", ""},
      {"E_NOTIMPL 0x80004001", ""},
      {"bundle com.tamrisk.clipway.installer", ""},
      {"256.1.1.1 and 1.2.3.256", ""},
      {"01.02.03.04", ""},
      {"root folder on localhost", ""},
      {"jo said", ""},
      {"", ""},

      // The home folder, however it is written.
      {"log path is \"/home/alice/Library/Logs/com.tamrisk.clipway.installer/Tamrisk Clipway "
       "Installer.log\"",
       "log path is \"~/Library/Logs/com.tamrisk.clipway.installer/Tamrisk Clipway "
       "Installer.log\""},
      {"/home/alice", "~"},
      {"HOME=/home/alice.", "HOME=~."},
      {"/home/alice/.local/share/Tamrisk Clipway", "~/.local/share/Tamrisk Clipway"},
      {"cannot read /home/alice/feed/latest-mac.yml: Permission denied",
       "cannot read ~/feed/latest-mac.yml: Permission denied"},
      {"file:///home/alice/Downloads/latest-mac.yml", "file://~/Downloads/latest-mac.yml"},
      {"/srv/homes/alice/Applications", "~/Applications"},
      {"/Users/Alice Smith/Desktop", "~/Desktop"},
      {"file:///Users/Alice%20Smith/feed/latest-mac.yml", "file://~/feed/latest-mac.yml"},
      {"Unknown file format. [/home/alice/.local/share/Tamrisk Clipway/installer-cache/a.7z]",
       "Unknown file format. [~/.local/share/Tamrisk Clipway/installer-cache/a.7z]"},
      {"/home/alice.bak/x", "/home/<user>.bak/x"},
      {R"(run installer: ["x", "-o/Users/o\"neil/Applications/"])",
       R"(run installer: ["x", "-o~/Applications/"])"},
      {"cannot read /Users/o\"neil/x", "cannot read ~/x"},
      {"line 1 /home/alice\nline 2 /home/alice/x\n", "line 1 ~\nline 2 ~/x\n"},

      // User and host names.
      {"user alice has no write access", "user <user> has no write access"},
      {"owner ALICE", "owner <user>"},
      {"/Users/alice/Desktop", "/Users/<user>/Desktop"},
      {"alice's files", "<user>'s files"},
      {"/Users/jo/Desktop", "/Users/<user>/Desktop"},
      {"alice-laptop.lan", "<host>"},
      {"connect to alice-laptop:8080", "connect to <host>:8080"},
      {"ALICE-LAPTOP says hello", "<host> says hello"},
      {"http://alice-laptop.lan:631/printers", "http://<host>:631/printers"},
      {"machine alice-laptop, user alice", "machine <host>, user <user>"},

      // IP addresses other than loopback.
      {"connect to 192.168.1.20 port 3128 failed", "connect to <ip> port 3128 failed"},
      {"10.0.0.5:8080", "<ip>:8080"},
      {"https://203.0.113.7/feed.yml", "https://<ip>/feed.yml"},
      {"(10.1.2.3)", "(<ip>)"},
      {"Connected to proxy 172.16.0.1.", "Connected to proxy <ip>."},
      {"from 8.8.8.8, then 9.9.9.9", "from <ip>, then <ip>"},
      {"255.255.255.255", "<ip>"},
      {"ip=100.64.0.1;", "ip=<ip>;"},
      {"1.2.3.4", "<ip>"},
      {"build 1.2.3.4 failed", "build <ip> failed"},
      {"start download component ffmpeg 6.1.0.2, url: "
       "https://dl.tamrisk.example/c/ffmpeg-6.1.0.2.7z",
       "start download component ffmpeg <ip>, url: https://dl.tamrisk.example/c/ffmpeg-6.1.0.2.7z"},
      {"[2001:db8::1]:8443", "[<ip>]:8443"},
      {"fe80::1%eth0", "<ip>"},
      {"2001:0db8:85a3:0000:0000:8a2e:0370:7334", "<ip>"},
      {"::ffff:10.1.2.3", "<ip>"},
      {"https://[2001:db8:0:1::42]/x", "https://[<ip>]/x"},
      {"address fe80::abcd:1: refused", "address <ip>: refused"},
      {"64:ff9b::c000:221 and 2001:db8:1:2:3:4:5:6", "<ip> and <ip>"},

      // Addresses: userinfo, query and fragment.
      {"https://bob:hunter2@dl.example/app.7z", "https://dl.example/app.7z"},
      {"https://dl.example/latest-mac.yml?token=s3cr3t", "https://dl.example/latest-mac.yml"},
      {"https://dl.example/a.7z?t=1.2.0 done", "https://dl.example/a.7z done"},
      {"\"https://h.example/x?a=1&b=2\"", "\"https://h.example/x\""},
      {"https://h.example/x#access_token=abc", "https://h.example/x"},
      {"https://u:p@h.example:8443/x?y=1#z", "https://h.example:8443/x"},
      {"get https://config.tamrisk.example/bugreport/BugReport.php?appIdentifier=com.tamrisk."
       "clipway.installer&versionNubmer=1.1.6&reqType=getconfig error",
       "get https://config.tamrisk.example/bugreport/BugReport.php error"},
      {"<a href='https://h.example/p?q=1'>", "<a href='https://h.example/p'>"},
      {"https://h.example/?x", "https://h.example/"},
      {"https://h.example?x=1", "https://h.example"},
      {"ftp://anon:mail@ftp.example/pub", "ftp://ftp.example/pub"},
      {"wss://h.example/socket?session=abc", "wss://h.example/socket"},
      {R"({"feedUrl":"https://h.example/f.yml?key=k","x":1})",
       R"({"feedUrl":"https://h.example/f.yml","x":1})"},
      {"https://h.example/a?x=https://other.example/b?c=d e", "https://h.example/a e"},
      {"(see https://h.example/a?t=1), then https://h.example/b?t=2.",
       "(see https://h.example/a), then https://h.example/b."},
      {"https://h.example/a?t=x)y", "https://h.example/a"},

      // Proxy credentials and authorization headers.
      {"use http proxy: http://proxyuser:pr0xyPa55@127.0.0.1:3128",
       "use http proxy: http://127.0.0.1:3128"},
      {"HTTPS_PROXY=proxyuser:pr0xyPa55@proxy.corp.example:3128",
       "HTTPS_PROXY=proxy.corp.example:3128"},
      {"proxy carol:pw@10.0.0.9:3128", "proxy <ip>:3128"},
      {"HTTP_PROXY=carol:p@ss@proxy.example:3128", "HTTP_PROXY=proxy.example:3128"},
      {"http://user@proxy.example:3128", "http://proxy.example:3128"},
      {"socks5://u:p@proxy.example:1080", "socks5://proxy.example:1080"},
      {"http://u:p/w#x@proxy.example:3128", "http://proxy.example:3128"},
      {"Proxy-Authorization: Basic cHJveHl1c2VyOnByMHh5UGE1NQ==",
       "Proxy-Authorization: <redacted>"},
      {"Authorization: Bearer eyJhbGciOi.abc.def\r\nHost: x",
       "Authorization: <redacted>\r\nHost: x"},
      {R"({"Authorization":"Basic abc"})", R"({"Authorization":"<redacted>"})"},
      {"authorization=token123 next", "authorization=<redacted>"},

      // E-mail addresses.
      {"contact helpdesk@corp.example for access", "contact <email> for access"},
      {"<a href=\"mailto:it-support@corp.example\">", "<a href=\"mailto:<email>\">"},
      {"Alice.Smith+tag@mail.corp.example", "<email>"},
      {"mail: bob@example.com.", "mail: <email>."},
      {R"("email":"bob@example.com")", R"("email":"<email>")"},
      {"git@github.com:org/repo", "<email>:org/repo"},

      // Several at once.
      {"https://alice-laptop.lan/?user=alice@corp.example", "https://<host>/"},
      {"/home/alice/Library/Logs and alice@corp.example on 10.0.0.1",
       "~/Library/Logs and <email> on <ip>"},
      {"line1 10.0.0.1\nline2 /home/alice\n", "line1 <ip>\nline2 ~\n"},
  };
  return table;
}

TEST(RedactOutbound, TableOfTexts) {
  std::size_t unchanged = 0;
  for (const Case& c : cases()) {
    const std::string& expected = c.out.empty() ? c.in : c.out;
    unchanged += c.out.empty() ? 1 : 0;
    EXPECT_EQ(redact_outbound(c.in, names()), expected) << c.in;
  }
  // Guards the table itself: enough rows, and enough that must come through untouched.
  EXPECT_GE(cases().size(), 100u);
  EXPECT_GE(unchanged, 30u);
}

// A redacted text goes through again unchanged: no replacement is itself read as something to
// redact, so a report built from an already redacted piece stays the same.
TEST(RedactOutbound, RedactedTextIsAFixedPoint) {
  for (const Case& c : cases()) {
    const std::string once = redact_outbound(c.in, names());
    EXPECT_EQ(redact_outbound(once, names()), once) << c.in;
  }
}

// Without names only the rules that need none apply; a home of "/" or nothing, and names that
// identify nobody, never turn ordinary text into markers.
TEST(RedactOutbound, NamesThatIdentifyNobodyAreIgnored) {
  const PersonalNames nobody{{"", "/", "//"}, {"", "root"}, {"", "localhost"}};
  for (const std::string text :
       {"/usr/lib/x and /root/y", "root on localhost:8080", "/home/alice user alice"}) {
    EXPECT_EQ(redact_outbound(text, nobody), text);
  }
  EXPECT_EQ(redact_outbound("bob@example.com at 10.0.0.1", nobody), "<email> at <ip>");
}

}  // namespace
}  // namespace kestrel
