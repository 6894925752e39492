#include "quillostat/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/record.h"

namespace {

std::string Format(const char* record, OutputForm form,
                   OutputTarget target = OutputTarget::Exact) {
  char out[FormattedMax];
  const std::size_t size =
      FormatSnapshot(reinterpret_cast<const unsigned char*>(record), form,
                     target, DecodeWindows1252, out);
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
    const std::string terminal =
        Format(record, OutputForm::KeyValue, OutputTarget::Utf8Terminal);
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

// What each target gets of the same stored text. A terminal whose character
// set is not UTF-8 takes the bytes 0x80-0x9F inside UTF-8 for C1 controls
// (0x9B CSI, 0x9D OSC ... 0x9C ST), so it gets ASCII alone, each other
// character escaped so that its value can be had back; a UTF-8 terminal gets
// every character but the controls. JSON, Prometheus and the answer are the
// same for a UTF-8 terminal as for a pipe.
TEST(TextEscapingTest, EachTargetGetsOnlyWhatItCannotTakeForAControl) {
  struct Case {
    const char* Name;
    std::string Bytes;  // Windows-1252
    std::string KeyValue, Utf8Terminal, AsciiTerminal;
    std::string Json, JsonAscii;
    std::string Prometheus, PrometheusAscii;
    std::string Answer, AnswerAscii;
  };
  const std::string replacement = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"a with diaeresis, C3 A4 in UTF-8", "\xE4", "'\xC3\xA4'", "'\xC3\xA4'",
       "$'\\xc3\\xa4'", "\xC3\xA4", "\\u00e4", "\xC3\xA4", "?", "\xC3\xA4",
       "\\xe4"},
      {"U with circumflex, C3 9B: 9B is CSI to an 8-bit terminal", "\xDB",
       "'\xC3\x9B'", "'\xC3\x9B'", "$'\\xc3\\x9b'", "\xC3\x9B", "\\u00db",
       "\xC3\x9B", "?", "\xC3\x9B", "\\xdb"},
      {"stored 9B, a single angle quote (E2 80 BA)", "\x9B", "'\xE2\x80\xBA'",
       "'\xE2\x80\xBA'", "$'\\xe2\\x80\\xba'", "\xE2\x80\xBA", "\\u203a",
       "\xE2\x80\xBA", "?", "\xE2\x80\xBA", "\\u203a"},
      // 0x9D is undefined in Windows-1252: the C1 control OSC, C2 9D in
      // UTF-8, escaped for every terminal; 0x9C is oe (C5 93).
      {"a window title between 9D and 9C",
       "a\x9D"
       "0;t\x9C",
       "'a\xC2\x9D"
       "0;t\xC5\x93'",
       "'a'$'\\xc2\\x9d''0;t\xC5\x93'", "'a'$'\\xc2\\x9d''0;t'$'\\xc5\\x93'",
       "a\\u009d0;t\xC5\x93", "a\\u009d0;t\\u0153",
       "a" + replacement + "0;t\xC5\x93", "a?0;t?", "a\\x9d0;t\xC5\x93",
       "a\\x9d0;t\\u0153"},
      {"ESC, a quote and a letter in one run", "\x1B'\xE4",
       "'\x1B'\\''\xC3\xA4'", "$'\\x1b'\\''\xC3\xA4'",
       "$'\\x1b'\\'$'\\xc3\\xa4'", "\\u001b'\xC3\xA4", "\\u001b'\\u00e4",
       replacement + "'\xC3\xA4", "?'?", "\\x1b'\xC3\xA4", "\\x1b'\\xe4"},
      {"plain ASCII stays as it is", "Nordwind 1", "'Nordwind 1'",
       "'Nordwind 1'", "'Nordwind 1'", "Nordwind 1", "Nordwind 1", "Nordwind 1",
       "Nordwind 1", "Nordwind 1", "Nordwind 1"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    char record[IoAreaSize] = {};
    SetText(record, QUILLOU_IO_FIELD(MiniMessage), test.Bytes);
    SetText(record, QUILLOU_IO_FIELD(NetworkName), test.Bytes);
    const auto kv = [&record](OutputTarget target) {
      const std::string text = Format(record, OutputForm::KeyValue, target);
      const std::size_t at = text.find("\nmini_message=");
      return at == std::string::npos
                 ? text
                 : text.substr(at + 14, text.find('\n', at + 1) - at - 14);
    };
    EXPECT_EQ(kv(OutputTarget::Exact), test.KeyValue);
    EXPECT_EQ(kv(OutputTarget::Utf8Terminal), test.Utf8Terminal);
    EXPECT_EQ(kv(OutputTarget::AsciiTerminal), test.AsciiTerminal);
    for (const OutputTarget target :
         {OutputTarget::Exact, OutputTarget::Utf8Terminal,
          OutputTarget::AsciiTerminal}) {
      const bool ascii = target == OutputTarget::AsciiTerminal;
      const std::string json = Format(record, OutputForm::Json, target);
      EXPECT_NE(json.find(",\"mini_message\":\"" +
                          (ascii ? test.JsonAscii : test.Json) +
                          "\",\"error_message\""),
                std::string::npos)
          << json;
      const std::string prometheus =
          Format(record, OutputForm::Prometheus, target);
      EXPECT_NE(
          prometheus.find(",network_name=\"" +
                          (ascii ? test.PrometheusAscii : test.Prometheus) +
                          "\",plmn="),
          std::string::npos)
          << prometheus;
      unsigned char answer[600] = {};
      std::memcpy(answer, test.Bytes.data(), test.Bytes.size());
      char out[FormattedMax];
      const std::size_t size =
          FormatAnswer(answer, sizeof(answer), target, DecodeWindows1252, out);
      EXPECT_EQ(std::string(out, size),
                (ascii ? test.AnswerAscii : test.Answer) + "\n");
    }
  }
}

// Every byte a manager can store, in every form: an 8-bit terminal gets no
// byte past ASCII, a UTF-8 one no C1 control (C2 80 to C2 9F) and no C0
// control but the line ends of the form's own lines.
TEST(TextEscapingTest, NoTerminalGetsAByteItCouldTakeForAControl) {
  std::string every;
  for (int b = 1; b < 256; ++b) every += static_cast<char>(b);
  for (const OutputForm form :
       {OutputForm::KeyValue, OutputForm::Json, OutputForm::Prometheus}) {
    for (std::size_t from = 0; from < every.size(); from += 32) {
      char record[IoAreaSize] = {};
      SetText(record, QUILLOU_IO_FIELD(NetworkName), every.substr(from, 32));
      SetText(record, QUILLOU_IO_FIELD(StatusMessage), every.substr(from, 32));
      const std::string ascii =
          Format(record, form, OutputTarget::AsciiTerminal);
      for (const char c : ascii)
        EXPECT_LT(static_cast<unsigned char>(c), 0x80) << from << ascii;
      const std::string utf8 = Format(record, form, OutputTarget::Utf8Terminal);
      for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        EXPECT_TRUE(c >= 0x20 || c == '\n') << from << utf8;
        EXPECT_NE(c, 0x7F);
        if (c == 0xC2 && i + 1 < utf8.size()) {
          EXPECT_GE(static_cast<unsigned char>(utf8[i + 1]), 0xA0)
              << from << utf8;
        }
      }
    }
  }
}

// The Windows decoder can give characters past U+FFFF and, for a broken
// double-byte text, a lone surrogate: on an 8-bit terminal JSON writes the
// first as a surrogate pair, the answer as \U, and the second as U+FFFD.
std::size_t DecodeWide(const unsigned char* bytes, std::size_t size,
                       char32_t* out) {
  for (std::size_t i = 0; i < size; ++i)
    out[i] = bytes[i] == 'P' ? 0x1F600 : bytes[i] == 'L' ? 0xD800 : bytes[i];
  return size;
}

TEST(TextEscapingTest, CharactersPastTheBmpAndLoneSurrogatesInAscii) {
  char record[IoAreaSize] = {};
  SetText(record, QUILLOU_IO_FIELD(NetworkName), "PL");
  char out[FormattedMax];
  const auto format = [&](OutputForm form, OutputTarget target) {
    return std::string(
        out, FormatSnapshot(reinterpret_cast<const unsigned char*>(record),
                            form, target, DecodeWide, out));
  };
  const std::string pair = "\xF0\x9F\x98\x80", replacement = "\xEF\xBF\xBD";
  EXPECT_NE(format(OutputForm::KeyValue, OutputTarget::Exact)
                .find("\nnetwork_name='" + pair + replacement + "'\n"),
            std::string::npos);
  EXPECT_NE(
      format(OutputForm::KeyValue, OutputTarget::AsciiTerminal)
          .find("\nnetwork_name=$'\\xf0\\x9f\\x98\\x80\\xef\\xbf\\xbd'\n"),
      std::string::npos);
  EXPECT_NE(format(OutputForm::Json, OutputTarget::AsciiTerminal)
                .find("\"network_name\":\"\\ud83d\\ude00\\ufffd\""),
            std::string::npos);
  EXPECT_NE(format(OutputForm::Json, OutputTarget::Exact)
                .find("\"network_name\":\"" + pair + replacement + "\""),
            std::string::npos);
  EXPECT_NE(format(OutputForm::Prometheus, OutputTarget::AsciiTerminal)
                .find("network_name=\"??\""),
            std::string::npos);
  const unsigned char answer[] = "PL";
  EXPECT_EQ(std::string(out, FormatAnswer(answer, sizeof(answer),
                                          OutputTarget::AsciiTerminal,
                                          DecodeWide, out)),
            "\\U0001f600\\ufffd\n");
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
    const std::size_t size = FormatAnswer(
        answer, sizeof(answer), OutputTarget::Exact, DecodeWindows1252, out);
    EXPECT_EQ(std::string(out, size), test.Expected);
  }
}

std::string FormatTime(std::int64_t seconds) {
  char out[UtcTimeSize];
  FormatUtcTime(seconds, out);
  return std::string(out, sizeof(out));
}

TEST(UtcTimeTest, KnownInstantsAcrossLeapYearsAndPastThe32BitEnd) {
  struct Case {
    std::int64_t Seconds;
    const char* Expected;
  };
  for (const Case& test : std::vector<Case>{
           {0, "1970-01-01T00:00:00Z"},
           {-1, "1969-12-31T23:59:59Z"},
           {-86400, "1969-12-31T00:00:00Z"},
           {-86401, "1969-12-30T23:59:59Z"},
           {951782400, "2000-02-29T00:00:00Z"},  // divisible by 400: leap
           {951868800, "2000-03-01T00:00:00Z"},
           {1709164800, "2024-02-29T00:00:00Z"},
           {1735689599, "2024-12-31T23:59:59Z"},
           {1797176400, "2026-12-13T15:40:00Z"},
           {2147483647, "2038-01-19T03:14:07Z"},
           {2147483648, "2038-01-19T03:14:08Z"},
           {4107542399, "2100-02-28T23:59:59Z"},
           {4107542400, "2100-03-01T00:00:00Z"},  // by 100, not 400: none
           {-2203977600, "1900-02-28T00:00:00Z"},
           {-2203891200, "1900-03-01T00:00:00Z"},
           {-62167219200, "0000-01-01T00:00:00Z"},
           {-62162121600, "0000-02-29T00:00:00Z"},  // year 0 is a leap year
           {-62162035200, "0000-03-01T00:00:00Z"},
           {253402300799, "9999-12-31T23:59:59Z"},
           // Four digits cannot show more: held at the ends.
           {253402300800, "9999-12-31T23:59:59Z"},
           {INT64_MAX, "9999-12-31T23:59:59Z"},
           {-62167219201, "0000-01-01T00:00:00Z"},
           {INT64_MIN, "0000-01-01T00:00:00Z"},
       }) {
    EXPECT_EQ(FormatTime(test.Seconds), test.Expected) << test.Seconds;
  }
}

// Every day from 0000-01-01 to 9999-12-31 follows the one before by the
// Gregorian rules, worked out here on their own.
TEST(UtcTimeTest, EveryDayFollowsTheDayBefore) {
  const auto leap = [](int year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  };
  int year = 0, month = 1, day = 1;
  char expected[64];
  for (std::int64_t seconds = -62167219200; seconds <= 253402300799 - 86399;
       seconds += 86400) {
    std::snprintf(expected, sizeof(expected), "%04d-%02d-%02dT23:59:59Z", year,
                  month, day);
    // The last second of the day, the one that shows the most digits.
    const std::string shown = FormatTime(seconds + 86399);
    if (shown != expected) {
      ADD_FAILURE() << "at " << seconds << ": " << shown << " for " << expected;
      return;
    }
    const int days_in_month[] = {
        31, leap(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (++day > days_in_month[month - 1]) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
  EXPECT_EQ(year, 10000);
}

TEST_F(EdgeRecordTest, WatchEntriesLeadWithTheTimeAndUp) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(record);
  char out[FormattedMax];
  const std::int64_t at = 1797176400;
  for (const OutputForm form : {OutputForm::KeyValue, OutputForm::Json}) {
    const std::string snapshot = Format(record, form);
    const std::string watched(
        out, FormatWatchSnapshot(bytes, form, OutputTarget::Exact,
                                 DecodeWindows1252, at, out));
    const std::string gap(out, FormatWatchGap(form, at, out));
    if (form == OutputForm::KeyValue) {
      EXPECT_EQ(watched, "time=2026-12-13T15:40:00Z\nup=1\n" + snapshot);
      EXPECT_EQ(gap, "time=2026-12-13T15:40:00Z\nup=0\n");
    } else {
      EXPECT_EQ(watched, "{\"time\":\"2026-12-13T15:40:00Z\",\"up\":true," +
                             snapshot.substr(1));
      EXPECT_EQ(gap, "{\"time\":\"2026-12-13T15:40:00Z\",\"up\":false}\n");
    }
  }
  // Prometheus keeps its own time stamps and up gauge.
  EXPECT_EQ(std::string(out, FormatWatchSnapshot(bytes, OutputForm::Prometheus,
                                                 OutputTarget::Exact,
                                                 DecodeWindows1252, at, out)),
            Format(record, OutputForm::Prometheus));
  const std::string up_zero(out, FormatNoSnapshot(OutputForm::Prometheus, out));
  EXPECT_EQ(std::string(out, FormatWatchGap(OutputForm::Prometheus, at, out)),
            up_zero);
}

TEST_F(EdgeRecordTest, ValuesAreTheKeyValueLinesValuesBare) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(record);
  char out[FormattedMax];
  // Every key gives its own line of the key=value snapshot, the text's
  // quotes aside (the edge texts hold no character either form escapes).
  const std::string lines = Format(record, OutputForm::KeyValue);
  std::size_t keys = 0;
  for (std::size_t at = 0; at < lines.size(); ++keys) {
    const std::size_t end = lines.find('\n', at);
    const std::string line = lines.substr(at, end - at);
    at = end + 1;
    const std::string key = line.substr(0, line.find('='));
    std::string value = line.substr(key.size() + 1);
    if (value.starts_with('\'')) value = value.substr(1, value.size() - 2);
    const SnapshotKey found = FindSnapshotKey(key);
    ASSERT_NE(found, NoSnapshotKey) << key;
    EXPECT_EQ(found, keys) << key;  // the snapshot's own order
    EXPECT_EQ(std::string(out, FormatValue(bytes, found, OutputTarget::Exact,
                                           DecodeWindows1252, out)),
              value + "\n");
  }
  EXPECT_EQ(keys, SnapshotKeyCount());
  for (const char* none : {"", "time", "up", "answer_text", "Signal_dbm",
                           "signal_dbm ", "NetworkName"}) {
    EXPECT_EQ(FindSnapshotKey(none), NoSnapshotKey) << none;
  }
}

// A text is one line whatever it holds: the answer's escapes, for every
// target; past ASCII only where the terminal cannot take it.
TEST(ValueTest, TextsAreOneLineWithControlsEscaped) {
  char record[IoAreaSize] = {};
  SetText(record, QUILLOU_IO_FIELD(NetworkName),
          "a\\b\nc\r\td'\"\x1B[2J\x7F\x81\xE4");
  const auto* bytes = reinterpret_cast<const unsigned char*>(record);
  struct Case {
    OutputTarget Target;
    std::string Expected;
  };
  for (const Case& test : std::vector<Case>{
           {OutputTarget::Exact,
            "a\\\\b\\nc\\r\\td'\"\\x1b[2J\\x7f\\x81\xC3\xA4\n"},
           {OutputTarget::Utf8Terminal,
            "a\\\\b\\nc\\r\\td'\"\\x1b[2J\\x7f\\x81\xC3\xA4\n"},
           {OutputTarget::AsciiTerminal,
            "a\\\\b\\nc\\r\\td'\"\\x1b[2J\\x7f\\x81\\xe4\n"},
       }) {
    char out[FormattedMax];
    EXPECT_EQ(
        std::string(out, FormatValue(bytes, FindSnapshotKey("network_name"),
                                     test.Target, DecodeWindows1252, out)),
        test.Expected);
  }
}

TEST(ValueTest, KeysAreListedInOrderAndCutToWholeKeys) {
  char out[768];
  const std::string all(out, FormatSnapshotKeys(out, sizeof(out)));
  EXPECT_TRUE(all.starts_with("struct_length, struct_version, "));
  EXPECT_TRUE(all.ends_with(", mini_message, error_message"));
  EXPECT_EQ(static_cast<std::size_t>(std::count(all.begin(), all.end(), ',')),
            SnapshotKeyCount() - 1);
  EXPECT_NE(all.find(", network_mode_code, network_mode, "), std::string::npos);
  EXPECT_EQ(std::string(out, FormatSnapshotKeys(out, 30)),
            "struct_length, struct_version");
  EXPECT_EQ(FormatSnapshotKeys(out, 5), 0u);
}

// The terminal's character set as the locale's name gives it.
TEST(LocaleNameTest, OnlyACodesetOfUtf8IsUtf8) {
  for (const char* name : {"C.UTF-8", "C.utf8", "de_DE.UTF-8", "en_US.utf8",
                           "sr_RS.UTF-8@latin", "de_DE.Utf-8@euro"})
    EXPECT_TRUE(LocaleNameIsUtf8(name)) << name;
  for (const char* name :
       {"", "C", "POSIX", "de_DE", "de_DE@euro", "en_US.ISO-8859-15",
        "en_US.iso885915", "ru_RU.KOI8-R", "zh_CN.GB18030", "de_DE.UTF-16",
        "de_DE.UTF-8x", "de_DE.utf", "C.", "UTF-8", "de_DE@euro.UTF-8"})
    EXPECT_FALSE(LocaleNameIsUtf8(name)) << name;
}

}  // namespace
