/*
 * Tests the GGUF reader against files built by the test writer, then the model check on top of it.
 * Sound files must read back with the same metadata and tensor layout. Damaged ones are made by
 * cutting or patching the bytes of a tiny model, and the tests compare both the failure kind and
 * part of the message. The kind matters further on: load_failure_lines picks its wording by it,
 * and the last test follows that path from file to printed text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "gguf_reader.h"
#include "gguf_writer.h"
#include "model_check.h"
#include "test_support.h"

namespace quelvo::gguf {
namespace {

using standin::testing::TempDir;

// 4 + 4 + 8 + 8 bytes in that order, which puts the key/value count at byte 16.
constexpr size_t HEADER_BYTES = 24;  // magic, version, tensor count, key/value count

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Many integers lie outside the range of a narrower or differently signed type, such as 200 for i8
// or 1 << 40 for 32 bits, so a wrong width or sign shows. The floats are exact in binary, so they
// can be compared for equality.
TEST(GgufReader, ReadsBackEveryValueTypeAndTheTensorLayout) {
  TempDir dir;
  Writer writer;
  writer.set("u8", Value::u8(200))
      .set("i8", Value::i8(-5))
      .set("u16", Value::u16(65000))
      .set("i16", Value::i16(-300))
      .set_u32("u32", 4000000000u)
      .set("i32", Value::i32(-7))
      .set("f32", Value::f32(0.25f))
      .set_bool("bool", true)
      .set_string("str", "naïve text")
      .set("u64", Value::u64(1ull << 40))
      .set("i64", Value::i64(-(1ll << 40)))
      .set("f64", Value::f64(-2.5))
      .set("tokens", Value::array(ValueType::string, {Value::string("a"), Value::string("")}))
      .set("scores", Value::array(ValueType::float32, {Value::f32(1.5f), Value::f32(-1)}))
      .set("empty", Value::array(ValueType::int32, {}))
      .set_u32(std::string(ALIGNMENT_KEY), 64)
      .add_tensor({.name = "a", .dims = {3}, .type = TENSOR_TYPE_F32, .data = {1, 2, 3}})
      .add_tensor({.name = "b", .dims = {32, 2}, .type = TENSOR_TYPE_Q8_0});
  ASSERT_TRUE(writer.write(dir / "m.gguf"));

  auto file = read_file(dir / "m.gguf");
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->version, 3u);
  // Must stop the test on a mismatch, because the loop below indexes both lists with the same i.
  ASSERT_EQ(file->metadata.size(), writer.metadata().size());
  for (size_t i = 0; i < file->metadata.size(); ++i) {
    EXPECT_EQ(file->metadata[i].key, writer.metadata()[i].key);
    EXPECT_EQ(file->metadata[i].value, writer.metadata()[i].value) << file->metadata[i].key;
  }
  EXPECT_EQ(file->alignment, 64u);
  EXPECT_EQ(file->data_offset % 64, 0u);
  ASSERT_EQ(file->tensors.size(), 2u);
  // Three 4-byte floats. The next tensor cannot start at 12 and moves up to the next multiple of
  // the alignment, hence the offset 64 below.
  EXPECT_EQ(file->tensors[0].bytes, 12u);
  EXPECT_EQ(file->tensors[1].dims, (std::vector<uint64_t>{32, 2}));
  EXPECT_EQ(file->tensors[1].bytes, 68u);  // two q8_0 blocks of 34 bytes
  EXPECT_EQ(file->tensors[1].offset, 64u);
  // The last tensor ends exactly at the end of the file.
  EXPECT_EQ(file->data_offset + file->tensors[1].offset + file->tensors[1].bytes, file->file_size);
}

TEST(GgufReader, DefaultAlignmentIs32) {
  TempDir dir;
  ASSERT_TRUE(Writer::tiny_model().write(dir / "m.gguf"));
  auto file = read_file(dir / "m.gguf");
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->alignment, 32u);
  EXPECT_EQ(file->data_offset % 32, 0u);
  EXPECT_EQ(file->find("general.name")->as_string() != nullptr, true);
}

// Copies the value in the host's byte order, which matches GGUF's little-endian layout only on a
// little-endian machine. memcpy allows an unaligned position; the caller must leave eight bytes
// from there on.
void put_u64(std::vector<uint8_t>& bytes, size_t at, uint64_t value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Separates two kinds of damage: a file whose structure cannot be read is malformed, while one
// with a sound structure but too few tensor bytes is corrupted. A case is malformed unless it
// names another kind.
TEST(GgufReader, DamagedFilesAreMalformedAndMissingTensorDataIsCorrupted) {
  const auto tiny = Writer::tiny_model().bytes();
  // In the tiny model the first key is "general.architecture", so its type sits after the header,
  // the key length and the 20 key bytes.
  constexpr size_t FIRST_TYPE_AT = HEADER_BYTES + 8 + 20;
  struct Case {
    std::string name;
    std::function<std::vector<uint8_t>()> make;
    std::string message_part;
    Failure kind = Failure::malformed;
  };
  const std::vector<Case> cases = {
      {"tensor data one byte short",
       [&] { return std::vector<uint8_t>(tiny.begin(), tiny.end() - 1); },
       "tensor 'token_embd.weight' data is not within the file bounds", Failure::corrupted},
      {"data section missing",
       [&] {
         auto file = Writer::tiny_model().bytes();
         file.resize(file.size() - 32);  // the tensor's 32 bytes, the padding before them stays
         return file;
       },
       "data is not within the file bounds", Failure::corrupted},
      {"cut inside the metadata",
       [&] { return std::vector<uint8_t>(tiny.begin(), tiny.begin() + 40); }, "key"},
      {"cut inside the version",
       [&] { return std::vector<uint8_t>(tiny.begin(), tiny.begin() + 6); },
       "failed to read the GGUF version"},
      {"cut inside the tensor infos",
       [&] { return std::vector<uint8_t>(tiny.begin(), tiny.end() - 40); }, "tensor"},
      {"invalid value type",
       [&] {
         auto file = tiny;
         // The offset is 24 + 8 + 20 = 52, the lowest byte of the little-endian type. The higher
         // bytes stay zero, so the reader sees exactly 77.
         file[FIRST_TYPE_AT] = 77;
         return file;
       },
       "invalid GGUF type 77"},
      {"key/value count larger than the file",
       [&] {
         auto file = tiny;
         // Byte 16 follows the magic, version and tensor count. A count of 1 << 40 must be refused
         // against the file size, not by trying to read that many entries.
         put_u64(file, 16, 1ull << 40);
         return file;
       },
       "more than the file holds"},
      {"alignment not a power of two",
       [] { return Writer::tiny_model().set_u32(std::string(ALIGNMENT_KEY), 48).bytes(); },
       "alignment 48 is not a power of 2"},
      {"unknown tensor type",
       [] {
         return Writer::tiny_model().add_tensor({.name = "x", .dims = {4}, .type = 4}).bytes();
       },
       "tensor 'x' has invalid ggml type 4"},
      {"tensor shape not whole blocks",
       [] {
         // A q8_0 block covers 32 elements, so a row of 31 cannot be stored in whole blocks.
         return Writer::tiny_model()
             .add_tensor({.name = "q", .dims = {31}, .type = TENSOR_TYPE_Q8_0})
             .bytes();
       },
       "tensor 'q'"},
      {"arrays of arrays",
       [] {
         // The array is empty, so it is the element type alone that must be refused.
         return Writer::tiny_model().set("nested", Value::array(ValueType::array, {})).bytes();
       },
       "holds arrays"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    ASSERT_TRUE(write_bytes(dir / "m.gguf", c.make()));
    auto file = read_file(dir / "m.gguf");
    ASSERT_FALSE(file) << c.name;
    EXPECT_EQ(file.error().kind, c.kind) << c.name << ": " << file.error().message;
    EXPECT_NE(file.error().message.find(c.message_part), std::string::npos)
        << c.name << ": " << file.error().message;
    // llama.cpp says "corrupted or incomplete" only for tensor data beyond the end of the file.
    EXPECT_EQ(file.error().message.ends_with(", model is corrupted or incomplete"),
              c.kind == Failure::corrupted)
        << c.name << ": " << file.error().message;
  }
}

TEST(GgufReader, FilesThatAreNoSupportedGgufAreNotLoadable) {
  struct Case {
    std::string name;
    std::function<std::vector<uint8_t>()> make;  // nullptr: no file at all
    std::string message_part;
  };
  // Returns a closure that captures the version by value, since it is called in the loop below,
  // long after this call has returned.
  auto with_version = [](uint32_t version) {
    return [version] { return Writer::tiny_model().set_version(version).bytes(); };
  };
  const std::vector<Case> cases = {
      {"missing file", nullptr, "failed to open GGUF file"},
      {"empty file", [] { return std::vector<uint8_t>{}; }, "failed to read magic"},
      {"wrong magic",
       [] {
         auto file = Writer::tiny_model().bytes();
         // Changes only the first four bytes, so the magic is the sole reason for the failure.
         std::memcpy(file.data(), "GGML", 4);
         return file;
       },
       "invalid magic characters: 'GGML', expected 'GGUF'"},
      {"version 1", with_version(1), "GGUF version 1 is not supported"},
      {"version 4", with_version(4), "only supports up to version 3"},
      {"big-endian version", with_version(0x03000000), "endianness"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto path = dir / "m.gguf";
    // Clears the file of the previous case; otherwise the "missing file" case could find one.
    // Removing a path that does not exist is not an error.
    std::filesystem::remove(path);
    if (c.make) {
      ASSERT_TRUE(write_bytes(path, c.make()));
    }
    auto file = read_file(path);
    ASSERT_FALSE(file) << c.name;
    EXPECT_EQ(file.error().kind, Failure::not_loadable) << c.name << ": " << file.error().message;
    EXPECT_NE(file.error().message.find(c.message_part), std::string::npos)
        << c.name << ": " << file.error().message;
  }
}

// Follows a bad file through check_model and load_failure_lines. Missing tensor data must yield
// both phrases, while the other failures must yield "failed to load model" without "corrupted or
// incomplete".
TEST(ModelCheck, FailureLinesCarryTheTextsTheProgramLooksFor) {
  TempDir dir;
  ASSERT_TRUE(Writer::tiny_model().write_truncated(dir / "cut.gguf", 1));
  const auto tiny = Writer::tiny_model().bytes();
  // 40 bytes are the 24-byte header, the 8-byte key length and 8 of the 20 key bytes, so the cut
  // falls inside the first key.
  ASSERT_TRUE(write_bytes(dir / "cut-metadata.gguf",
                          std::vector<uint8_t>(tiny.begin(), tiny.begin() + 40)));
  // The reader accepts this file; it is check_model itself that turns the empty tensor list into
  // not_loadable.
  Writer no_tensors;
  no_tensors.set_string("general.architecture", "llama");
  ASSERT_TRUE(no_tensors.write(dir / "empty.gguf"));
  ASSERT_TRUE(write_bytes(dir / "junk.gguf", std::vector<uint8_t>(64, 'x')));
  ASSERT_TRUE(Writer::tiny_model().write(dir / "ok.gguf"));

  EXPECT_TRUE(standin::check_model(dir / "ok.gguf"));

  auto cut = standin::check_model(dir / "cut.gguf");
  ASSERT_FALSE(cut);
  auto cut_text = join(standin::load_failure_lines("cut.gguf", cut.error()));
  EXPECT_NE(cut_text.find("model is corrupted or incomplete"), std::string::npos) << cut_text;
  EXPECT_NE(cut_text.find("failed to load model"), std::string::npos) << cut_text;

  const std::pair<const char*, Failure> plain_failures[] = {
      {"empty.gguf", Failure::not_loadable},
      {"junk.gguf", Failure::not_loadable},
      {"cut-metadata.gguf", Failure::malformed},
  };
  for (auto [name, kind] : plain_failures) {
    auto bad = standin::check_model(dir / name);
    ASSERT_FALSE(bad) << name;
    EXPECT_EQ(bad.error().kind, kind) << name;
    auto text = join(standin::load_failure_lines(name, bad.error()));
    EXPECT_NE(text.find("failed to load model"), std::string::npos) << text;
    // Guards the branch in load_failure_lines: a plain failure worded as corruption would look
    // like a damaged file to whoever searches the text.
    EXPECT_EQ(text.find("corrupted or incomplete"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quelvo::gguf
