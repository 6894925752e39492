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

TEST_F(EdgeRecordTest, PrometheusTypesEveryMetricAndPutsTextsInTheInfoLabels) {
  const std::string text = Format(record, OutputForm::Prometheus);
  // Each metric: HELP, TYPE with its kind, then the sample.
  for (const auto& [name, type, value] :
       std::vector<std::array<std::string, 3>>{
           {"struct_length_bytes", "gauge", "1000"},
           {"process_counter_total", "counter", "2147483649"},
           {"data_volume_kbytes_total", "counter", "4294967295"},
           {"online_time_minutes_total", "counter", "0"},
           {"online_time_seconds", "gauge", "59"},
           {"down_speed_bytes_per_second", "gauge", "4294967295"},
           {"signal_dbm", "gauge", "-75"}}) {
    SCOPED_TRACE(name);
    const std::string type_line = "\n# TYPE quillo_" + name + " " + type + "\n";
    const std::size_t at = text.find(type_line);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(
        text.compare(at + type_line.size(), name.size() + value.size() + 9,
                     "quillo_" + name + " " + value + "\n"),
        0);
    EXPECT_NE(text.find("# HELP quillo_" + name + " "), std::string::npos);
  }
  EXPECT_TRUE(text.ends_with(
      "# TYPE quillo_info gauge\n"
      "quillo_info{program_version=\"0.12\",network_mode=\"unknown\","
      "network_name=\"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\",plmn=\"26202\",lac="
      "\"\","
      "cell_id=\"12345\",status_message=\"Verbunden \xC3\xA4\xC3\xB6\xC3\xBC\","
      "mini_message=\"\",error_message=\"E 42\"} 1\n"))
      << text;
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
    EXPECT_NE(prometheus.find(",mini_message=\"" + test.Prometheus +
                              "\",error_message"),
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
