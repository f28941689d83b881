/*
 * Tests the text and JSON that the command-line output helpers produce for device lists, resolved
 * media and screen status. device_line lays a device out in fixed columns, counted in characters
 * after invalid UTF-8 is repaired. device_list_text gives either a JSON array or, for text with no
 * devices, a fallback sentence, while resolved_text and status_line format single results.
 */
#include <gtest/gtest.h>

#include "cli/output.hpp"

namespace {

// Host and port are fixed, so each case varies only the fields that shape the line.
kc::Device dev(std::string id, std::string name, kc::DeviceKind kind, bool can_cast = true, std::string model = "") {
  kc::Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.kind = kind;
  d.host = "192.168.1.30";
  d.port = 8009;
  d.model = std::move(model);
  d.can_cast = can_cast;
  return d;
}

}  // namespace

// The kind is padded to 12 characters, the name to 32 and the model to 28, with the last two each
// followed by a space. With short fields the id therefore starts at 12 + 33 + 29 = 74. A device
// with can_cast false gets a picker note after its id.
TEST(DeviceLine, FixedColumnsCountCharactersNotBytes) {
  struct Case {
    const char* what;
    kc::Device d;
    std::string want;
  };
  const std::string pad32(32, ' '), pad28(28, ' ');
  // Overlong fields are not cut: the 40-character name keeps its full length, and the model and id
  // shift right.
  const Case cases[] = {
      {"short fields", dev("chromecast:1.2.3.4:8009", "TV", kc::DeviceKind::Chromecast, true, "Ultra"),
       "chromecast  TV" + std::string(30, ' ') + " Ultra" + std::string(23, ' ') + " chromecast:1.2.3.4:8009\n"},
      {"empty name and model keep their columns", dev("dlna:h:1", "", kc::DeviceKind::Dlna, false),
       "dlna        " + pad32 + " " + pad28 + " dlna:h:1  (listed; cast from the system picker)\n"},
      {"a 40-character name pushes the rest by 8", dev("x", std::string(40, 'N'), kc::DeviceKind::Airplay, false, "M"),
       "airplay     " + std::string(40, 'N') + " M" + std::string(27, ' ') +
           " x  (listed; cast from the system picker)\n"},
      {"non-ASCII names pad by characters",
       dev("y",
           "K\xC3\xBC"
           "che",
           kc::DeviceKind::Dlna),
       "dlna        K\xC3\xBC"
       "che" +
           std::string(27, ' ') + " " + pad28 + " y\n"},
      // A truncated sequence is one U+FFFD, each stray byte another.
      {"invalid UTF-8 is repaired before it is counted",
       dev("z\xFF",
           "A\xE2\x82"
           "B\xFF\xFE",
           kc::DeviceKind::Chromecast, true, "\xC0\xAF"),
       "chromecast  A\xEF\xBF\xBD"
       "B\xEF\xBF\xBD\xEF\xBF\xBD" +
           std::string(27, ' ') + " \xEF\xBF\xBD\xEF\xBF\xBD" + std::string(26, ' ') + " z\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(kc::device_line(c.d), c.want) << c.what;
  // The id starts at column 74 with short fields.
  EXPECT_EQ(kc::device_line(dev("ID", "", kc::DeviceKind::Dlna)).find("ID"), 74u);
}

TEST(DeviceList, JsonAndEmptyForms) {
  // An empty list still yields valid JSON, while the text form says no screen replied.
  EXPECT_EQ(kc::device_list_text({}, true), "[]\n");
  EXPECT_EQ(kc::device_list_text({}, false), "No screens answered on this network.\n");
  auto d = dev("dlna:10.0.0.5:80", "Say \"hi\"", kc::DeviceKind::Dlna, true);
  d.control_url = "http://10.0.0.5/ctl";
  d.port = 80;
  d.host = "10.0.0.5";
  // Quotes inside the name are escaped in the JSON string, and the port is written as a bare
  // number.
  EXPECT_EQ(kc::device_list_text({d}, true),
            "[\n  {\n    \"id\": \"dlna:10.0.0.5:80\",\n    \"name\": \"Say \\\"hi\\\"\",\n    \"kind\": \"dlna\",\n"
            "    \"host\": \"10.0.0.5\",\n    \"port\": 80,\n    \"model\": \"\",\n"
            "    \"control_url\": \"http://10.0.0.5/ctl\",\n    \"can_cast\": true\n  }\n]\n");
}

TEST(ResolvedText, BothForms) {
  kc::Resolved r{"https://h/clip.mp4", "video/mp4", "clip.mp4", "direct"};
  EXPECT_EQ(kc::resolved_text(r, false), "https://h/clip.mp4\nclip.mp4 (video/mp4, via direct)\n");
  // In the JSON form the tab is escaped as a backslash and t, while the slash and the non-ASCII
  // bytes pass through unchanged.
  r.title = "tab\there/ \xC3\xA9";
  EXPECT_EQ(
      kc::resolved_text(r, true),
      "{\n  \"url\": \"https://h/clip.mp4\",\n  \"mime\": \"video/mp4\",\n  \"title\": \"tab\\there/ \xC3\xA9\",\n"
      "  \"via\": \"direct\"\n}\n");
}

TEST(StatusLine, Format) {
  kc::ScreenStatus s;
  // A default ScreenStatus reports the state UNKNOWN with zero position and duration.
  EXPECT_EQ(kc::status_line(s), "UNKNOWN 0s / 0s\n");
  s.state = "PLAYING";
  s.position = 42;
  s.duration = 5400;
  EXPECT_EQ(kc::status_line(s), "PLAYING 42s / 5400s\n");
}
