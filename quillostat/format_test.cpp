#include "quillostat/format.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tests/record.h"

namespace {

std::string Format(const char* record, OutputForm form) {
  char out[FormattedMax];
  const std::size_t size =
      FormatSnapshot(reinterpret_cast<const unsigned char*>(record), form,
                     DecodeWindows1252, out);
  return std::string(out, size);
}

// The edge record of QuilloU's own tests: every number at an edge, a text
// filling its field, empty texts, and Windows-1252 letters.
class EdgeRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { FillEdgeRecord(record); }
  char record[IoAreaSize];
};

TEST_F(EdgeRecordTest, KeyValueLinesInRecordOrderWithStoredValues) {
  EXPECT_EQ(Format(record, OutputForm::KeyValue),
            "struct_length=1000\n"
            "struct_version=7\n"
            "program_version=0.12\n"
            "process_counter=2147483649\n"
            "data_volume_kbytes=4294967295\n"
            "online_time_total_minutes=0\n"
            "online_time_seconds=59\n"
            "offline_time_seconds=3600\n"
            "up_speed_bytes_per_second=500\n"
            "down_speed_bytes_per_second=4294967295\n"
            "network_mode_code=3\n"
            "network_mode=unknown\n"
            "signal_raw=200\n"
            "signal_percent=100\n"
            "signal_dbm=-75\n"
            "network_name='ABCDEFGHIJKLMNOPQRSTUVWXYZ012345'\n"
            "plmn='26202'\n"
            "lac=''\n"
            "cell_id='12345'\n"
            "status_message='Verbunden \xC3\xA4\xC3\xB6\xC3\xBC'\n"
            "mini_message=''\n"
            "error_message='E 42'\n");
}

TEST_F(EdgeRecordTest, JsonIsOneObjectOnOneLine) {
  EXPECT_EQ(
      Format(record, OutputForm::Json),
      "{\"struct_length\":1000,\"struct_version\":7,\"program_version\":\"0."
      "12\","
      "\"process_counter\":2147483649,\"data_volume_kbytes\":4294967295,"
      "\"online_time_total_minutes\":0,\"online_time_seconds\":59,"
      "\"offline_time_seconds\":3600,\"up_speed_bytes_per_second\":500,"
      "\"down_speed_bytes_per_second\":4294967295,\"network_mode_code\":3,"
      "\"network_mode\":\"unknown\",\"signal_raw\":200,\"signal_percent\":100,"
      "\"signal_dbm\":-75,\"network_name\":"
      "\"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\","
      "\"plmn\":\"26202\",\"lac\":\"\",\"cell_id\":\"12345\","
      "\"status_message\":\"Verbunden \xC3\xA4\xC3\xB6\xC3\xBC\","
      "\"mini_message\":\"\",\"error_message\":\"E 42\"}\n");
}

// The whole exposition: quillo_up first, then each metric's HELP, TYPE and
// sample in base units, then the info metrics with stable texts as labels.
TEST_F(EdgeRecordTest, PrometheusExpositionInBaseUnits) {
  EXPECT_EQ(
      Format(record, OutputForm::Prometheus),
      "# HELP quillo_up 1 when the IO area was read, 0 when it could not be "
      "read.\n"
      "# TYPE quillo_up gauge\n"
      "quillo_up 1\n"
      "# HELP quillo_struct_length_bytes Length of the IO area record as the "
      "manager states it.\n"
      "# TYPE quillo_struct_length_bytes gauge\n"
      "quillo_struct_length_bytes 1000\n"
      "# HELP quillo_struct_version Layout version of the IO area record.\n"
      "# TYPE quillo_struct_version gauge\n"
      "quillo_struct_version 7\n"
      "# HELP quillo_process_ticks_total The manager's process counter, which "
      "grows while it runs.\n"
      "# TYPE quillo_process_ticks_total counter\n"
      "quillo_process_ticks_total 2147483649\n"
      "# HELP quillo_data_volume_bytes_total Summed data volume in bytes (the "
      "manager counts kBytes, taken here as 1024 bytes each).\n"
      "# TYPE quillo_data_volume_bytes_total counter\n"
      "quillo_data_volume_bytes_total 4398046510080\n"
      "# HELP quillo_online_time_seconds_total Summed online time in seconds "
      "(the manager counts whole minutes).\n"
      "# TYPE quillo_online_time_seconds_total counter\n"
      "quillo_online_time_seconds_total 0\n"
      "# HELP quillo_online_time_current_seconds Online time of the current "
      "connection in seconds.\n"
      "# TYPE quillo_online_time_current_seconds gauge\n"
      "quillo_online_time_current_seconds 59\n"
      "# HELP quillo_offline_time_seconds Current or last offline time in "
      "seconds.\n"
      "# TYPE quillo_offline_time_seconds gauge\n"
      "quillo_offline_time_seconds 3600\n"
      "# HELP quillo_up_speed_bytes_per_second Upload speed in bytes per "
      "second.\n"
      "# TYPE quillo_up_speed_bytes_per_second gauge\n"
      "quillo_up_speed_bytes_per_second 500\n"
      "# HELP quillo_down_speed_bytes_per_second Download speed in bytes per "
      "second.\n"
      "# TYPE quillo_down_speed_bytes_per_second gauge\n"
      "quillo_down_speed_bytes_per_second 4294967295\n"
      "# HELP quillo_network_mode_code Operating mode: 1 GPRS, 2 UMTS, else "
      "unknown.\n"
      "# TYPE quillo_network_mode_code gauge\n"
      "quillo_network_mode_code 3\n"
      "# HELP quillo_signal_raw Signal strength on the manager's own scale.\n"
      "# TYPE quillo_signal_raw gauge\n"
      "quillo_signal_raw 200\n"
      "# HELP quillo_signal_ratio Signal strength as a fraction of full "
      "strength (the manager's percent divided by 100).\n"
      "# TYPE quillo_signal_ratio gauge\n"
      "quillo_signal_ratio 1\n"
      "# HELP quillo_signal_dbm Signal strength in dBm (decibels relative to "
      "one milliwatt).\n"
      "# TYPE quillo_signal_dbm gauge\n"
      "quillo_signal_dbm -75\n"
      "# HELP quillo_info The manager's version and the network it uses; the "
      "value is always 1.\n"
      "# TYPE quillo_info gauge\n"
      "quillo_info{program_version=\"0.12\",network_name="
      "\"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\",plmn=\"26202\"} 1\n"
      "# HELP quillo_cell_info The cell the connection uses (its location "
      "area code and cell ID); the value is always 1.\n"
      "# TYPE quillo_cell_info gauge\n"
      "quillo_cell_info{lac=\"\",cell_id=\"12345\"} 1\n");
}

// The sample line of one metric in `text`, without its name.
std::string Sample(const std::string& text, const std::string& name) {
  const std::string start = "\nquillo_" + name + " ";
  const std::size_t at = text.find(start);
  if (at == std::string::npos) return "(none)";
  const std::size_t from = at + start.size();
  return text.substr(from, text.find('\n', from) - from);
}

// Stored values in the record's units, samples in base units, exact at both
// ends of each field's range.
TEST(PrometheusTest, SamplesAreConvertedToBaseUnitsExactly) {
  struct Case {
    std::uint32_t KBytes, Minutes;
    std::uint8_t Percent;
    std::string Bytes, Seconds, Ratio;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, "0", "0", "0"},
      {1, 1, 1, "1024", "60", "0.01"},
      {2315855, 8734, 84, "2371435520", "524040", "0.84"},
      {4194304, 71582788, 50, "4294967296", "4294967280", "0.5"},
      {4294967295, 4294967295, 255, "4398046510080", "257698037700", "2.55"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Bytes);
    char record[IoAreaSize] = {};
    SetNumber(record, QUILLOU_IO_FIELD(DataVolumeTotal), test.KBytes);
    SetNumber(record, QUILLOU_IO_FIELD(OnlineTimeTotal), test.Minutes);
    SetNumber(record, QUILLOU_IO_FIELD(SignalPercent), test.Percent);
    const std::string text = Format(record, OutputForm::Prometheus);
    EXPECT_EQ(Sample(text, "data_volume_bytes_total"), test.Bytes);
    EXPECT_EQ(Sample(text, "online_time_seconds_total"), test.Seconds);
    EXPECT_EQ(Sample(text, "signal_ratio"), test.Ratio);
  }
}

// The naming rules every family keeps, so a metric added later keeps them
// too: counters and only counters end in _total, no name holds its type or a
// unit that is not a base unit, and no family is named as another counter's
// family would be without _total (OpenMetrics drops the suffix).
TEST(PrometheusTest, EveryFamilyFollowsTheNamingRules) {
  const std::string text =
      Format(std::string(IoAreaSize, '\0').data(), OutputForm::Prometheus);
  std::vector<std::string> families;
  std::size_t at = 0;
  while ((at = text.find("# TYPE ", at)) != std::string::npos) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at + 7, end - at - 7);
    at = end;
    const std::string name = line.substr(0, line.find(' '));
    const std::string type = line.substr(line.find(' ') + 1);
    SCOPED_TRACE(name);
    EXPECT_TRUE(name.starts_with("quillo_"));
    EXPECT_TRUE(type == "gauge" || type == "counter");
    EXPECT_EQ(name.ends_with("_total"), type == "counter");
    for (const char* word :
         {"counter", "gauge", "minute", "kbyte", "kilo", "percent", "milli"})
      EXPECT_EQ(name.find(word), std::string::npos) << word;
    EXPECT_NE(("\n" + text).find("\n# HELP " + name + " "), std::string::npos);
    families.push_back(type == "counter" ? name.substr(0, name.size() - 6)
                                         : name);
  }
  EXPECT_EQ(families.size(), 16u);
  for (std::size_t i = 0; i < families.size(); ++i)
    for (std::size_t j = i + 1; j < families.size(); ++j)
      EXPECT_NE(families[i], families[j]);
}

// The manager's messages change all the time: as labels, each would start a
// new series. They are in no metric; the identity texts are.
TEST(PrometheusTest, MessagesAreNoLabels) {
  char record[IoAreaSize] = {};
  SetText(record, QUILLOU_IO_FIELD(StatusMessage), "Connected 00:01:02");
  SetText(record, QUILLOU_IO_FIELD(MiniMessage), "Online 12.5 kB/s");
  SetText(record, QUILLOU_IO_FIELD(ErrorMessage), "E 42");
  const std::string text = Format(record, OutputForm::Prometheus);
  for (const char* gone :
       {"status_message", "mini_message", "error_message",
        "network_mode=", "Connected 00:01:02", "Online 12.5 kB/s", "E 42"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
}

TEST(PrometheusTest, NoSnapshotIsUpZeroAloneAndNothingInTheOtherForms) {
  char out[FormattedMax];
  EXPECT_EQ(std::string(out, FormatNoSnapshot(OutputForm::Prometheus, out)),
            "# HELP quillo_up 1 when the IO area was read, 0 when it could "
            "not be read.\n"
            "# TYPE quillo_up gauge\n"
            "quillo_up 0\n");
  EXPECT_EQ(FormatNoSnapshot(OutputForm::KeyValue, out), 0u);
  EXPECT_EQ(FormatNoSnapshot(OutputForm::Json, out), 0u);
}

// The same manager text in each form. key=value gives it exactly, in single
// quotes; its terminal form, JSON and Prometheus leave nothing raw that could
// steer a terminal or break the line's syntax.
TEST(TextEscapingTest, EveryFormQuotesOrEscapesControlsBackslashesAndQuotes) {
  struct Case {
    std::string Bytes;
    std::string KeyValue, Terminal, Json, Prometheus;
  };
  const std::string replacement = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"\x1B[2J", "'\x1B[2J'", "$'\\x1b''[2J'", "\\u001b[2J",
       replacement + "[2J"},
      {"a\\b\"c", "'a\\b\"c'", "'a\\b\"c'", "a\\\\b\\\"c", "a\\\\b\\\"c"},
      {"1\n2\r3\t4", "'1\n2\r3\t4'", "'1'$'\\n''2'$'\\r''3'$'\\t''4'",
       "1\\n2\\r3\\t4", "1\\n2" + replacement + "3" + replacement + "4"},
      {"\x01\x08\x0C\x1F\x7F", "'\x01\x08\x0C\x1F\x7F'",
       "$'\\x01\\x08\\x0c\\x1f\\x7f'", "\\u0001\\b\\f\\u001f\\u007f",
       replacement + replacement + replacement + replacement + replacement},
      // Windows-1252: the euro sign, the undefined 0x81 (a C1 control once
      // decoded, so escaped), Y with diaeresis at 0x9F, y with it at 0xFF.
      {"\x80\x81\x9F\xFF", "'\xE2\x82\xAC\xC2\x81\xC5\xB8\xC3\xBF'",
       "'\xE2\x82\xAC'$'\\xc2\\x81''\xC5\xB8\xC3\xBF'",
       "\xE2\x82\xAC\\u0081\xC5\xB8\xC3\xBF",
       "\xE2\x82\xAC" + replacement + "\xC5\xB8\xC3\xBF"},
      // A single quote ends the quoted piece; \' stands for it outside.
      {"it's", "'it'\\''s'", "'it'\\''s'", "it's", "it's"},
      {"''", "\\'\\'", "\\'\\'", "''", "''"},
      {"'$(x)'\x1B", "\\''$(x)'\\''\x1B'", "\\''$(x)'\\'$'\\x1b'",
       "'$(x)'\\u001b", "'$(x)'" + replacement},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Terminal);
    char record[IoAreaSize] = {};
    SetText(record, QUILLOU_IO_FIELD(MiniMessage), test.Bytes);
    // Prometheus carries no messages; a label text shows its escaping.
    SetText(record, QUILLOU_IO_FIELD(NetworkName), test.Bytes);
    const std::string kv = Format(record, OutputForm::KeyValue);
    EXPECT_NE(
        kv.find("\nmini_message=" + test.KeyValue + "\nerror_message=''\n"),
        std::string::npos)
        << kv;
    const std::string terminal = Format(record, OutputForm::KeyValueTerminal);
    EXPECT_NE(terminal.find("\nmini_message=" + test.Terminal +
                            "\nerror_message=''\n"),
              std::string::npos)
        << terminal;
    const std::string json = Format(record, OutputForm::Json);
    EXPECT_NE(
        json.find(",\"mini_message\":\"" + test.Json + "\",\"error_message\""),
        std::string::npos)
        << json;
    const std::string prometheus = Format(record, OutputForm::Prometheus);
    EXPECT_NE(
        prometheus.find(",network_name=\"" + test.Prometheus + "\",plmn="),
        std::string::npos)
        << prometheus;
  }
}

// Texts end at the first zero byte or at the field's end, never later, and
// the bytes behind that zero are never shown.
TEST(TextEscapingTest, TextsStopAtTheirZeroOrTheirFieldsEnd) {
  char record[IoAreaSize];
  std::memset(record, 'x', IoAreaSize);
  SetText(record, QUILLOU_IO_FIELD(Plmn), std::string("12\0hidden", 7));
  const std::string kv = Format(record, OutputForm::KeyValue);
  EXPECT_NE(kv.find("\nplmn='12'\n"), std::string::npos);
  // No zero at all: each text is exactly as wide as its field.
  EXPECT_NE(kv.find("\nnetwork_name='" + std::string(32, 'x') + "'\n"),
            std::string::npos);
  EXPECT_NE(kv.find("\nerror_message='" + std::string(33, 'x') + "'\n"),
            std::string::npos);
  EXPECT_NE(kv.find("\nstatus_message='" + std::string(65, 'x') + "'\n"),
            std::string::npos);
}

TEST(AnswerTest, AnswerIsEscapedLikeAValueAndEndsWithALineFeed) {
  struct Case {
    std::string Answer;
    std::string Expected;
  };
  std::string full(600, 'A');
  full[599] = '\x1B';
  const std::vector<Case> cases = {
      {std::string("ok\0junk", 7), "ok\n"},
      {"", "\n"},
      {"a\\b\n\xE4", "a\\\\b\\n\xC3\xA4\n"},
      {full, std::string(599, 'A') + "\\x1b\n"},
  };
  for (const Case& test : cases) {
    unsigned char answer[600] = {};
    std::memcpy(answer, test.Answer.data(), test.Answer.size());
    char out[FormattedMax];
    const std::size_t size =
        FormatAnswer(answer, sizeof(answer), DecodeWindows1252, out);
    EXPECT_EQ(std::string(out, size), test.Expected);
  }
}

}  // namespace
