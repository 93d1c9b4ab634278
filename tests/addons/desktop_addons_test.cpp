// shell (open), process, notification and image.
#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "addons/harness.h"
#include "framework/notifier.h"
#include "framework/addons/process/process_addon.h"
#include "framework/addons/shell/shell_addon.h"

namespace tovra::addons {
void register_notification(App& app);
void register_image(App& app, std::shared_ptr<const acl::GrantSet> grants, std::string identifier);
}  // namespace tovra::addons

namespace tovra::test {
namespace {

TEST(ShellOpen, OnlyWebMailAndTelephoneAddresses) {
  AddonHarness h;
  std::vector<std::string> opened;
  h.make([&](App& a) {
    addons::shell::register_shell(a, [&](const std::string& address) -> Result<void> {
      opened.push_back(address);
      return {};
    });
  });
  for (const char* address : {"https://tovra-maps.example/help", "http://example.org/",
                              "mailto:help@tovra-maps.example", "tel:+43123456", "HTTPS://Example.org/a"})
    EXPECT_EQ(h.ok("plugin:shell|open", {{"path", address}}), OrderedJson(nullptr)) << address;
  EXPECT_EQ(opened.size(), 5u);
  for (const char* address :
       {"/usr/bin/xterm", "file:///etc/passwd", "xterm", "javascript:alert(1)", "smb://host/share", "https://",
        "tel:", "https://a.example/ x", "mailto:/etc/passwd", "vscode://x"})
    EXPECT_TRUE(
        h.error("plugin:shell|open", {{"path", address}}).starts_with(std::string("refusing to open ") + address))
        << address;
  EXPECT_EQ(h.error("plugin:shell|open", {{"path", "https://a.example/"}, {"with", "firefox"}}),
            "opening with a chosen program is not allowed");
  EXPECT_EQ(opened.size(), 5u);
  EXPECT_EQ(h.call("plugin:shell|execute", {{"program", "sh"}}).error(),
            "Command plugin:shell|execute not allowed by ACL");
}

TEST(ShellOpen, RefusesMailAttachmentsAndHostsThatAreNotPlain) {
  AddonHarness h;
  std::vector<std::string> opened;
  h.make([&](App& a) {
    addons::shell::register_shell(a, [&](const std::string& address) -> Result<void> {
      opened.push_back(address);
      return {};
    });
  });
  struct Case {
    std::string address;
    std::string opens;  // empty: refused
  } cases[] = {
      {"mailto:help@tovra-maps.example?subject=Hi&body=Text", "mailto:help@tovra-maps.example?subject=Hi&body=Text"},
      {"mailto:help@tovra-maps.example?attach=/home/u/.ssh/id_rsa", ""},
      {"mailto:help@tovra-maps.example?subject=x&Attachment=~/.config", ""},
      {"mailto:help@tovra-maps.example?ATTACH=/etc/shadow", ""},
      {"mailto:help@tovra-maps.example?%61ttach=/etc/shadow", ""},
      {"mailto:help@tovra-maps.example?body=x&amp;attach=/etc/shadow", ""},
      {"https://\u202eevil.example/", ""},
      {"https://ex\u200bample.org/", ""},
      {"https://xn--nxasmq6b.example/", "https://xn--nxasmq6b.example/"},
      {"https://b\u00fccher.example/", "https://xn--bcher-kva.example/"},
      {"https://[::1]:8080/x", "https://[::1]:8080/x"},
      {"https://127.0.0.1/", "https://127.0.0.1/"},
  };
  for (const auto& c : cases) {
    auto address = Json::parse("\"" + c.address + "\"").get<std::string>();
    auto r = h.call("plugin:shell|open", {{"path", address}});
    if (c.opens.empty()) {
      ASSERT_FALSE(r) << c.address;
      EXPECT_TRUE(r.error().starts_with("refusing to open ")) << r.error();
    } else {
      ASSERT_TRUE(r) << c.address << ": " << r.error();
      EXPECT_EQ(opened.back(), c.opens);
    }
  }
}

TEST(Process, ExitAndRestartEndTheApplication) {
  AddonHarness h;
  int relaunched = 0;
  h.make([&](App& a) {
    addons::process::register_process(a, [&]() -> Result<void> {
      ++relaunched;
      return {};
    });
  });
  // The command answers the page first and then asks the application to end, possibly on a
  // worker thread: wait for each request instead of reading the list right after the answer.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int> exits;
  h.app->set_exit_handler([&](int code) {
    std::lock_guard guard(lock);
    exits.push_back(code);
    changed.notify_all();
  });
  auto exits_after = [&](size_t count) {
    std::unique_lock guard(lock);
    changed.wait_for(guard, std::chrono::seconds(10), [&] { return exits.size() >= count; });
    return exits;
  };
  EXPECT_EQ(h.ok("plugin:process|exit", {{"code", 3}}), OrderedJson(nullptr));
  EXPECT_EQ(exits_after(1), (std::vector<int>{3}));
  EXPECT_EQ(h.ok("plugin:process|restart"), OrderedJson(nullptr));
  EXPECT_EQ(exits_after(2), (std::vector<int>{3, 0}));
  EXPECT_EQ(relaunched, 1);
}

TEST(Process, AFailedRestartKeepsRunning) {
  AddonHarness h;
  h.make([&](App& a) { addons::process::register_process(a, []() -> Result<void> { return fail("no program"); }); });
  std::vector<int> exits;
  h.app->set_exit_handler([&](int code) { exits.push_back(code); });
  EXPECT_EQ(h.error("plugin:process|restart"), "no program");
  EXPECT_TRUE(exits.empty());
}

class RecordingNotifier : public Notifier {
 public:
  std::vector<std::pair<std::string, std::string>> shown;
  std::mutex mutex;

 protected:
  Result<void> deliver(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex);
    shown.emplace_back(title, body);
    return {};
  }
};

// The add-on hands notifications to the program's one notifier, which shows server text as text:
// control characters (escape sequences, NUL) never reach the desktop.
TEST(Notification, GoesThroughTheNotifierAsPlainText) {
  AddonHarness h;
  auto notifier = std::make_shared<RecordingNotifier>();
  h.make([&](App& a) {
    a.states().manage<Notifier>(notifier);
    addons::register_notification(a);
  });
  std::string body = "Flood \x1b[31mwarning\x1b[0m\x07 <b>now</b>";
  body += std::string("\0hidden", 7);
  body += "\nLeave\tnow\u0085";
  EXPECT_EQ(h.ok("plugin:notification|notify", {{"options", {{"title", "Alert\r\x1b]0;x\x07"}, {"body", body}}}}),
            OrderedJson(nullptr));
  ASSERT_EQ(notifier->shown.size(), 1u);
  EXPECT_EQ(notifier->shown[0].first, "Alert]0;x");
  EXPECT_EQ(notifier->shown[0].second, "Flood [31mwarning[0m <b>now</b>hidden\nLeave\tnow");
  EXPECT_EQ(h.error("plugin:notification|notify", {{"options", {{"body", "no title"}}}}),
            "a notification needs a title");
  EXPECT_EQ(h.ok("plugin:notification|is_permission_granted"), OrderedJson(true));
  EXPECT_EQ(h.ok("plugin:notification|request_permission"), OrderedJson("granted"));
  EXPECT_EQ(h.error("plugin:notification|create_channel"),
            "notification create_channel is not available on this platform");
}

TEST(Notification, WithoutANotifierItIsAnErrorNotASuccess) {
  AddonHarness h;
  h.make([&](App& a) { addons::register_notification(a); });
  EXPECT_EQ(h.error("plugin:notification|notify", {{"options", {{"title", "Flood warning"}, {"body", "Leave now"}}}}),
            "desktop notifications are not available");
}

std::vector<std::uint8_t> png_of(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
  std::vector<std::uint8_t> out(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr);
  out.resize(size);
  return out;
}

TEST(Image, FromPixelsBytesAndScopedPaths) {
  AddonHarness h;
  h.make([&](App& a) { addons::register_image(a, h.context.grants, h.context.identifier); });
  std::vector<std::uint8_t> pixels = {255, 0, 0, 255, 0, 255, 0, 128};
  auto rid = h.ok("plugin:image|new", {{"rgba", pixels}, {"width", 2}, {"height", 1}});
  EXPECT_EQ(h.ok("plugin:image|size", {{"rid", rid}}), OrderedJson({{"width", 2}, {"height", 1}}));
  EXPECT_EQ(h.error("plugin:image|new", {{"rgba", pixels}, {"width", 3}, {"height", 1}}),
            "invalid image: 8 bytes for 3 x 1 RGBA pixels");

  auto png = png_of(2, 1, pixels);
  auto decoded = h.ok("plugin:image|from_bytes", {{"bytes", png}});
  EXPECT_EQ(h.ok("plugin:image|rgba", {{"rid", decoded}}), OrderedJson(pixels));
  EXPECT_TRUE(h.error("plugin:image|from_bytes", {{"bytes", {1, 2, 3}}}).starts_with("invalid image: "));

  auto data = h.data_home.data_dir();
  std::filesystem::create_directories(data);
  std::ofstream(data / "icon.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  auto from_file = h.ok("plugin:image|from_path", {{"path", (data / "icon.png").string()}});
  EXPECT_EQ(h.ok("plugin:image|size", {{"rid", from_file}}), OrderedJson({{"width", 2}, {"height", 1}}));
  TempDir outside;
  std::ofstream(outside.path() / "x.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  EXPECT_EQ(h.error("plugin:image|from_path", {{"path", (outside.path() / "x.png").string()}}),
            "forbidden path: " + (outside.path() / "x.png").string());
}

}  // namespace
}  // namespace tovra::test
