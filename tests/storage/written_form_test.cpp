// The written form of records (what the JSON reader and writer give), found without building the
// value: listings pass such rows through, bulk imports write records back with it. Every answer
// and every stored row must stay byte for byte what parsing and writing gave before.
#include "framework/written_form.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>

#include "storage/records.h"
#include "store_fixture.h"
#include "support/invoke_tool.h"

namespace tovra::test {
namespace {

// What the JSON reader and writer make of a text: its written form, or nothing when it does not
// parse (or nests deeper than the limit).
std::optional<std::string> reference_form(std::string_view text, int depth = kMaxJsonDepth) {
  auto parsed = parse_json(text, depth);
  if (!parsed) return std::nullopt;
  return parsed->dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string nested(int levels) {
  return std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
}

// Texts at the edges of what the reader accepts and of how the writer writes.
const std::vector<std::string> kEdgeTexts = {
    R"({})",
    R"([])",
    R"("")",
    R"(0)",
    R"(-0)",
    R"(-0.0)",
    R"(1.0)",
    R"(1.5)",
    R"(1e5)",
    R"(1E+2)",
    R"(1e-7)",
    R"(0.1)",
    R"(0.10)",
    R"(100)",
    R"(-12)",
    R"(123456789012345678)",
    R"(1234567890123456789)",
    R"(9223372036854775807)",
    R"(9223372036854775808)",
    R"(18446744073709551615)",
    R"(18446744073709551616)",
    R"(-9223372036854775808)",
    R"(-9223372036854775809)",
    R"(123456789012345678901234567890)",
    R"(1.7976931348623157e308)",
    R"(5e-324)",
    R"(1e400)",
    R"(1e-400)",
    R"(45.00001)",
    R"(-122.00001)",
    R"(1000000000000000.0)",
    R"(1e21)",
    R"(0.000001)",
    R"(0.0000001)",
    R"(01)",
    R"(1.)",
    R"(.5)",
    R"(+1)",
    R"(-)",
    R"(true)",
    R"(false)",
    R"(null)",
    R"(nul)",
    R"(True)",
    R"("plain")",
    R"("a\"b")",
    R"("a\\b")",
    R"("a\/b")",
    R"("\b\f\n\r\t")",
    R"("\u0001\u001f\u007f")",
    R"("\u0001")",
    R"("\u001F")",
    R"("\u0008")",
    R"("\u00e9")",
    R"("é")",
    R"("\ud83d\ude00")",
    R"("😀")",
    R"("\ud83d")",
    R"("\ude00")",
    R"("\x")",
    "\"tab\there\"",
    "\"\x7f\"",
    "\"\xc3\x28\"",
    "\"\xed\xa0\x80\"",
    "\"\xf4\x90\x80\x80\"",
    "\"\xe0\x80\xaf\"",
    "\"\xc0\xaf\"",
    R"({"b":1,"a":2})",
    R"({"a":1,"a":2})",
    R"({"a":2,"b":1,"a":3})",
    R"({"a":1,"b":{"d":[1,{"f":0,"e":1}],"c":null}})",
    R"({"\u0061":1,"b":2})",
    R"({"a\"":1,"a":2})",
    R"({"é":1,"z":2})",
    R"({"z":1,"é":2})",
    R"({"":1,"a":2})",
    R"( {"a" : 1 , "b" : [ 1 , 2 ] } )",
    "\t[1,\n2]\r\n",
    R"({"a":1,})",
    R"([1,])",
    R"({"a"})",
    R"({"a":1}x)",
    R"({"a":1} {"b":2})",
    R"({1:2})",
    R"([1 2])",
    "",
    " ",
    "\xef\xbb\xbf{}",
    R"({"id":"p1","name":"Pin","latitude":45.5,"longitude":-122.25,"priority":3,"isActive":true,"createdAt":1700000000000})",
    nested(127),
    nested(128),
    nested(129),
};

TEST(WrittenForm, AgreesWithTheJsonReaderAndWriterOnEdgeTexts) {
  WrittenRecord record;
  for (const auto& text : kEdgeTexts) {
    SCOPED_TRACE(text);
    auto expected = reference_form(text);
    EXPECT_EQ(is_written_form(text), expected && *expected == text);
    bool written = write_in_written_form(text, record);
    if (written) {
      ASSERT_TRUE(expected) << "written, yet the reader refuses it";
      EXPECT_EQ(record.text, *expected);
    }
  }
  // What the writer must take itself rather than leave to the reader.
  for (const char* text : {R"({"b":1,"a":2})", R"({"a":1,"a":2})", R"("\u00e9\ud83d\ude00\/")", R"(-0)", R"(1E+2)",
                           R"(18446744073709551616)", R"( {"z" : [ 1.50 , "\t" ] , "a" : null } )"}) {
    EXPECT_TRUE(write_in_written_form(text, record)) << text;
  }
}

// Random documents: keys in any order and repeated, white space, escapes, numbers of every form.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : random_(seed) {}

  std::string document() {
    std::string out;
    value(out, 0);
    return out;
  }

 private:
  int pick(int n) { return static_cast<int>(random_() % static_cast<std::uint64_t>(n)); }
  void space(std::string& out) {
    static const char* kSpaces[] = {"", "", "", " ", "\n  ", "\t"};
    out += kSpaces[pick(6)];
  }
  void string(std::string& out) {
    static const char* kPieces[] = {"a",       "b",   "id",   "name",           "Zed",     "é",
                                    "😀",       "\\n", "\\\"", "\\\\",           "\\/",     "\\u00e9",
                                    "\\u0001", "\\t", " ",    "\\ud83d\\ude00", "\\u0041", "\\u001f"};
    out += '"';
    for (int n = pick(4); n > 0; --n) out += kPieces[pick(18)];
    out += '"';
  }
  void number(std::string& out) {
    static const char* kNumbers[] = {"0",
                                     "-0",
                                     "7",
                                     "-42",
                                     "3.25",
                                     "1e3",
                                     "2.5E-3",
                                     "0.1",
                                     "100.0",
                                     "45.00001",
                                     "1234567890123456789012",
                                     "9223372036854775808",
                                     "-1.0e+2",
                                     "6.02214076e23"};
    if (pick(3) == 0) {
      out += std::to_string(static_cast<double>(random_()) / 3.0e15);
    } else {
      out += kNumbers[pick(14)];
    }
  }
  void value(std::string& out, int depth) {
    int kind = depth > 4 ? pick(4) : pick(6);
    switch (kind) {
      case 0:
        string(out);
        break;
      case 1:
        number(out);
        break;
      case 2:
        out += pick(3) == 0 ? "null" : (pick(2) ? "true" : "false");
        break;
      case 3:
        string(out);
        break;
      case 4: {
        out += '{';
        for (int n = pick(5), i = 0; i < n; ++i) {
          if (i) out += ',';
          space(out);
          string(out);
          space(out);
          out += ':';
          space(out);
          value(out, depth + 1);
        }
        out += '}';
        break;
      }
      default: {
        out += '[';
        for (int n = pick(4), i = 0; i < n; ++i) {
          if (i) out += ',';
          space(out);
          value(out, depth + 1);
        }
        out += ']';
      }
    }
  }
  std::mt19937_64 random_;
};

TEST(WrittenForm, AgreesWithTheJsonReaderAndWriterOnRandomDocuments) {
  Generator generator(20250101);
  WrittenRecord record;
  int written = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text = generator.document();
    SCOPED_TRACE(text);
    auto expected = reference_form(text);
    ASSERT_TRUE(expected) << "the generator writes valid JSON";
    EXPECT_EQ(is_written_form(text), *expected == text);
    EXPECT_TRUE(is_written_form(*expected));
    if (write_in_written_form(text, record)) {
      ++written;
      EXPECT_EQ(record.text, *expected);
    }
  }
  EXPECT_EQ(written, 4000) << "every generated document is one the writer takes itself";
}

// The fields of a record read from its written form equal those read from the parsed value.
TEST(WrittenForm, FieldsReadFromTheWrittenFormEqualThoseOfTheParsedRecord) {
  const std::vector<std::string> records = {
      R"({"lastUpdated":5,"id":"p\u00e9\n","priority":3.0,"latitude":45,"longitude":"x","isActive":false,"serverVersion":9223372036854775807,"linkedDestinationId":7})",
      R"({"id":"a","priority":9223372036854775808,"createdAt":-9223372036854775808,"serverVersion":-0,"isFavorite":true,"latitude":1e400})",
      R"({"id":"b","bounds":{"n":1,"e":[2,3.50]},"sizeBytes":18446744073709551615,"isActive":null,"userId":"\u0001"})",
      R"([1,2])",
      R"("text")",
      R"({"id":"c","id":"d","name":null,"bounds":null,"tier":"\"gold\""})",
      R"({})",
  };
  WrittenRecord record;
  for (const auto* table : {&storage::kPins, &storage::kMapTiles, &storage::kSavedTrips}) {
    for (const auto& text : records) {
      SCOPED_TRACE(text);
      auto parsed = parse_json(text);
      if (!write_in_written_form(text, record)) {
        EXPECT_FALSE(parsed && !text.contains("1e400")) << "the writer refused a plain record";
        continue;
      }
      ASSERT_TRUE(parsed);
      EXPECT_EQ(storage::written_row(*table, record), storage::read_fields(*table, *parsed, parsed->dump()));
    }
  }
}

class WrittenFormStore : public StoreTest {
 protected:
  // A list answer as the window takes it: the text the command wrote, or the value written out.
  std::string answer_text(const std::string& cmd, Json args = Json::object()) {
    std::promise<std::string> answer;
    app_->invoke(
        cmd, std::move(args), {},
        [&](Result<OrderedJson> r) {
          answer.set_value(r ? r->dump(-1, ' ', false, OrderedJson::error_handler_t::replace) : "error: " + r.error());
        },
        [&](std::string text) { answer.set_value(std::move(text)); });
    return answer.get_future().get();
  }

  // Stores `rows` as pins listed in the given order, and a row whose text is a blob listed after
  // the row `blob_after`.
  void store_rows(const std::vector<std::string>& rows, int blob_after) {
    auto db = peek();
    ASSERT_TRUE(db.exec("BEGIN"));
    auto insert = sqlite::Statement::prepare(
        db,
        "INSERT INTO user_pins (id, name, latitude, longitude, priority, created_at, last_updated, data_json) "
        "VALUES (?1, '', 0, 0, ?2, 0, 0, ?3)");
    ASSERT_TRUE(insert);
    int n = 0;
    for (const auto& text : rows) {
      ASSERT_TRUE(insert->bind_text(1, "r" + std::to_string(n)));
      ASSERT_TRUE(insert->bind_int64(2, -n++));  // listed in the order inserted
      ASSERT_TRUE(insert->bind_text(3, text));
      ASSERT_TRUE(insert->run());
      insert->reset();
    }
    ASSERT_TRUE(
        db.exec("INSERT INTO user_pins (id, name, latitude, longitude, priority, created_at, last_updated, data_json) "
                "VALUES ('blob', '', 0, 0, " +
                std::to_string(-blob_after) + ", 0, 0, x'7b7d')"));
    ASSERT_TRUE(db.exec("COMMIT"));
  }

  // The listing of `rows` as parsing each and writing the list out gives it.
  static std::string expected_listing(const std::vector<std::string>& rows) {
    std::string expected = "[";
    for (const auto& text : rows) {
      auto form = reference_form(text);
      if (!form || *form == "null") continue;
      if (expected.size() > 1) expected += ',';
      expected += *form;
    }
    return expected + ']';
  }
};

// Rows as another program (or the interface, one by one) might have stored them: the listing
// answers what parsing each and writing the list out gave, byte for byte, whether the text is
// passed through or written again.
TEST_F(WrittenFormStore, ListingsAnswerByteForByteWhatParsingAndWritingGave) {
  std::vector<std::string> rows = kEdgeTexts;
  Generator generator(7);
  for (int i = 0; i < 300; ++i) rows.push_back(generator.document());
  store_rows(rows, 100000);
  std::string expected = expected_listing(rows);
  EXPECT_EQ(answer_text("storage_get_pins"), expected);
  // A receiver without a text answer gets the same value.
  auto value = call("storage_get_pins");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(value->dump(-1, ' ', false, Json::error_handler_t::replace), expected);
}

// Listings large enough for workers to share the checking: rows in both forms, rows left out
// (not JSON, JSON null, a blob) first, last and all through, and long runs of each kind, so
// that rewritten and dropped rows fall on every side of where the work is split.
TEST_F(WrittenFormStore, LargeListingsAnswerByteForByteWhatParsingAndWritingGave) {
  Generator generator(11);
  std::vector<std::string> varied = kEdgeTexts;
  for (int i = 0; i < 200; ++i) varied.push_back(generator.document());
  const std::string padding(300, 'x');
  std::vector<std::string> rows;
  auto written = [&](int i) { return R"({"id":"w)" + std::to_string(i) + R"(","notes":")" + padding + R"("})"; };
  auto as_sent = [&](int i) { return R"({"notes":")" + padding + R"(","id":"s)" + std::to_string(i) + R"("})"; };
  rows.push_back("not json");
  for (int i = 0; i < 2000; ++i) rows.push_back(written(i));  // a long run passed through
  for (int i = 0; i < 1500; ++i) rows.push_back(as_sent(i));  // a long run written again
  for (int i = 0; i < 3000; ++i) rows.push_back(i % 2 ? written(i) : varied[static_cast<size_t>(i) % varied.size()]);
  for (int i = 0; i < 500; ++i) rows.push_back(i % 3 ? "null" : "[1,2");  // a long run left out
  for (int i = 0; i < 1000; ++i) rows.push_back(written(i));
  rows.push_back(" {\"b\":1, \"a\":[1.0, -0, 1e5]} ");
  rows.push_back("null");
  store_rows(rows, 4000);
  std::string expected = expected_listing(rows);
  ASSERT_GT(expected.size(), 1u << 20);
  for (int round = 0; round < 3; ++round) EXPECT_EQ(answer_text("storage_get_pins"), expected) << round;

  // All in their written form: the stored rows joined are the answer.
  exec("DELETE FROM user_pins WHERE data_json NOT LIKE '{\"id\":\"w%'");
  std::string joined = "[";
  for (const auto& text : rows) {
    if (!text.starts_with(R"({"id":"w)")) continue;
    if (joined.size() > 1) joined += ',';
    joined += text;
  }
  joined += ']';
  EXPECT_EQ(answer_text("storage_get_pins"), joined);
}

// Bulk imports store every element as parsing and writing it gave, with the same columns, in
// small imports and in large ones (read beside the writing).
TEST_F(WrittenFormStore, BulkImportsStoreExactlyWhatParsingAndWritingGave) {
  Generator generator(99);
  std::vector<std::string> elements;
  for (const auto& text : kEdgeTexts)
    if (reference_form(text, kMaxJsonDepth - 1) && !text.starts_with("\xef")) elements.push_back(text);
  for (int i = 0; i < 40; ++i) elements.push_back(generator.document());
  for (size_t size : {elements.size(), size_t{3000}}) {
    SCOPED_TRACE(size);
    exec("DELETE FROM user_pins");
    std::string records = "[";
    std::vector<std::string> sent;
    for (size_t i = 0; i < size; ++i) {
      std::string element = elements[i % elements.size()];
      // Ids of their own for the repeated objects, so that their rows stay; other values share
      // the empty id (and a record's own later "id" wins, as the reader's map has it).
      if (element.starts_with("{") && i >= elements.size()) {
        std::string rest = element.substr(1);
        element = R"({"id":"n)" + std::to_string(i) + "\"" + (rest.starts_with("}") ? "" : ",") + rest;
      }
      if (!parse_json(element)) continue;
      if (!sent.empty()) records += i % 3 ? "," : " ,\n";
      records += element;
      sent.push_back(element);
    }
    records += "]";
    auto count = call("storage_bulk_import_pins", {{"recordsJson", records}});
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, Json(sent.size()));
    // Each row as the reader and writer make it: the last element with a given id stays.
    std::map<std::string, std::vector<storage::SqlValue>> expected;
    for (const auto& element : sent) {
      Json parsed = *parse_json(element);
      auto values = storage::read_fields(storage::kPins, parsed, parsed.dump());
      expected[std::get<std::string>(values[0])] = values;
    }
    auto db = peek();
    auto st = sqlite::Statement::prepare(
        db,
        "SELECT id, name, category, latitude, longitude, priority, visibility, is_active, is_favorite, sync_status, "
        "server_version, linked_destination_id, created_at, last_updated, data_json FROM user_pins");
    ASSERT_TRUE(st);
    size_t seen = 0;
    while (*st->step()) {
      ++seen;
      std::vector<storage::SqlValue> row;
      for (int c = 0; c < 15; ++c) {
        switch (st->column_type(c)) {
          case SQLITE_NULL:
            row.emplace_back(nullptr);
            break;
          case SQLITE_INTEGER:
            row.emplace_back(st->column_int64(c));
            break;
          case SQLITE_FLOAT:
            row.emplace_back(st->column_double(c));
            break;
          default:
            row.emplace_back(st->column_text(c));
        }
      }
      auto id = std::get<std::string>(row[0]);
      ASSERT_TRUE(expected.count(id)) << id;
      EXPECT_EQ(row, expected[id]) << id;
    }
    EXPECT_EQ(seen, expected.size());
  }
}

// Imports large enough to be read beside the writing answer as the whole text reads, whatever
// stops them and wherever.
TEST_F(WrittenFormStore, LargeImportsAnswerAsTheWholeTextReads) {
  std::string good = "[";
  for (int i = 0; i < 6000; ++i)
    good += std::string(i ? "," : "") + R"({"name":"n","notes":")" + std::string(100, 'x') + R"(","id":"p)" +
            std::to_string(i) + R"("})";
  good += "]";
  ASSERT_GT(good.size(), 512u << 10);
  struct Case {
    std::string name;
    std::string text;
  };
  std::vector<Case> broken = {
      {"an element that does not parse near the end", good.substr(0, good.size() - 1) + R"(,{"id":"last",}])"},
      {"an empty element", good.substr(0, good.size() - 1) + ",,1]"},
      {"a trailing comma", good.substr(0, good.size() - 1) + ",]"},
      {"text after the array", good + " x"},
      {"an array never closed", good.substr(0, good.size() - 1)},
      {"two values without a comma", good.substr(0, good.size() - 1) + R"(,{"id":"a"} {"id":"b"}])"},
      {"a byte-order mark before an element", good.substr(0, good.size() - 1) + ",\xef\xbb\xbf{}]"},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM user_pins");
    EXPECT_EQ(err("storage_bulk_import_pins", {{"recordsJson", c.text}}), parse_json(c.text).error());
    EXPECT_EQ(cell("SELECT count(*) FROM user_pins"), "0");
  }
  EXPECT_EQ(ok("storage_bulk_import_pins", {{"recordsJson", "  " + good + "\n"}}), Json(6000));
  EXPECT_EQ(cell("SELECT data_json FROM user_pins WHERE id = 'p5999'"),
            R"({"id":"p5999","name":"n","notes":")" + std::string(100, 'x') + R"("})");
}

// tovra-invoke reads a line of many megabytes whole, and prints a listing's text as it is.
TEST(WrittenFormInvoke, ALargeImportAndItsListingThroughTheTool) {
  TempDir home;
  std::string records = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i) records += ",";
    records += R"({"name":"Pin )" + std::to_string(i) + R"(","id":"p)" + std::to_string(i) + R"(","priority":)" +
               std::to_string(i % 5) + R"(,"notes":")" + std::string(200, 'n') + R"("})";
  }
  records += "]";
  ASSERT_GT(records.size(), 4u << 20);
  auto run = run_invoke(home.path(), {invocation("storage_bulk_import_pins", {{"recordsJson", records}}),
                                      invocation("storage_get_pins")});
  auto answers = run.answers();
  ASSERT_EQ(answers.size(), 2u) << run.stderr_text;
  EXPECT_EQ(answers[0], (Json{{"ok", 20000}}));
  ASSERT_TRUE(answers[1].contains("ok")) << answers[1].dump().substr(0, 200);
  ASSERT_EQ(answers[1]["ok"].size(), 20000u);
  EXPECT_EQ(answers[1]["ok"][0],
            (Json{{"id", "p4"}, {"name", "Pin 4"}, {"notes", std::string(200, 'n')}, {"priority", 4}}));
}

size_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Runs in a child: 0 when every check held, otherwise the number of the failed one.
int import_without_threads_in_child() {
  ScopedDataHome home;
  auto app = main::assemble(main::default_settings());
  main::setup_user_database(*app);
  auto call = [&](const std::string& cmd, Json args) -> std::optional<Result<Json>> {
    auto answer = std::make_shared<std::promise<Result<Json>>>();
    auto done = answer->get_future();
    app->invoke(cmd, std::move(args), {}, [answer](Result<Json> r) { answer->set_value(std::move(r)); });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
    return done.get();
  };
  // The in-order lane has its thread; the blocking lane has none yet.
  if (auto warm = call("storage_get_pins", Json::object()); !warm || !*warm) return 1;
  std::string records = "[";
  for (int i = 0; i < 3000; ++i)
    records += std::string(i ? "," : "") + R"({"name":"n","id":"p)" + std::to_string(i) + R"("})";
  records += "]";
  // No thread can be made now: a new thread's stack does not fit the address space left.
  rlimit limit{address_space_in_use() + (6u << 20), RLIM_INFINITY};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return 2;
  auto imported = call("storage_bulk_import_pins", {{"recordsJson", records}});
  limit.rlim_cur = RLIM_INFINITY;
  ::setrlimit(RLIMIT_AS, &limit);
  // Read on the command's own thread when no helper can be had: the whole import, nothing lost.
  if (!imported) return 3;
  if (!*imported || **imported != Json(3000)) return 4;
  // Every lock stays usable.
  auto listed = call("storage_get_pins", Json::object());
  if (!listed || !*listed || (**listed).size() != 3000) return 5;
  auto added = call("storage_add_pin", {{"dataJson", R"({"id":"after"})"}});
  if (!added || !*added) return 6;
  auto again = call("storage_bulk_import_pins", {{"recordsJson", records}});
  if (!again || !*again || **again != Json(3000)) return 7;
  if (!app->shutdown(std::chrono::seconds(30))) return 8;
  return 0;
}

TEST(WrittenFormImport, NoThreadToBeHadLeavesTheImportWholeAndEveryLockUsable) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(import_without_threads_in_child());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed in the child";
}

}  // namespace
}  // namespace tovra::test
