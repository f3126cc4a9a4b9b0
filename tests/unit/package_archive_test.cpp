// The update package's reader against GNU tar and Python's tarfile: it lists what they list, or
// refuses the package where they (or it) read the headers differently; and its bounds.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "testing/tar_writer.h"
#include "testing/temp_dir.h"
#include "updater/package_archive.h"
#include "util/process.h"

namespace quelvo::updater {
namespace {

using namespace quelvo::testing;
using Listing = std::vector<std::string>;

// 67,108,864 bytes. The largest archive built below holds a little over 33 MiB, so the refusals
// expected there come from the narrower limits and not from this one.
constexpr std::uint64_t kBound = 64ull << 20;

// "name" or "name -> target", without a folder's trailing slash.
std::string entry(std::string name, const std::string& target = {}) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // An empty target stands for "not a link", so a link with an empty target would be listed like a
  // plain member.
  return target.empty() ? name : name + " -> " + target;
}

// What `tar -tv` lists; "(error)" last when it reports one.
Listing gnu_tar_listing(const std::filesystem::path& tar) {
  // Only the verbose form prints link targets, and the literal quoting style keeps names as they
  // are stored instead of escaping them.
  auto run = util::run_capture("/usr/bin/tar", {"--quoting-style=literal", "-tvf", tar.string()});
  // A listing that no case expects, so a missing program fails the comparison instead of passing
  // unnoticed.
  if (!run) return {"(not run)"};
  Listing out;
  std::string_view text = run->out;
  while (!text.empty()) {
    // Without a newline, find gives npos and substr takes the whole rest. The line's size plus one
    // would then go one past the end, which the min in the next step prevents.
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    // Mode, owner, size, date and time come before the name.
    for (int field = 0; field < 5; ++field) {
      // Each round drops the blanks before a field and then the field itself, so columns padded to
      // any width are skipped alike. On a line that is too short the searches give npos, and the
      // min turns that into "drop what is left", as remove_prefix must not be given more than the
      // size.
      line.remove_prefix(std::min(line.size(), line.find_first_not_of(' ')));
      line.remove_prefix(std::min(line.size(), line.find(' ')));
    }
    line.remove_prefix(std::min(line.size(), line.find_first_not_of(' ')));
    // Splits at the first arrow, so a member whose own name held " -> " would be listed as a link.
    // The names in these tests hold none. The 4 below is the arrow's length with its blanks.
    const auto arrow = line.find(" -> ");
    out.push_back(arrow == std::string_view::npos ? entry(std::string(line))
                                                  : entry(std::string(line.substr(0, arrow)),
                                                          std::string(line.substr(arrow + 4))));
  }
  // The members printed before the failure stay in the listing, so a case can tell how far the
  // program came.
  if (!run->status.success()) out.push_back("(error)");
  return out;
}

// What Python's tarfile lists; "(error)" last when it refuses the archive.
Listing python_tarfile_listing(const std::filesystem::path& tar) {
  // The script catches the exception itself and still exits with 0, so members printed before the
  // bad header are kept, with "(error)" after them. A failing exit status therefore means that
  // Python did not run the script properly, and gives "(not run)". The target is printed for
  // symbolic links only.
  auto run = util::run_capture("/usr/bin/python3",
                               {"-c",
                                "import sys, tarfile\n"
                                "try:\n"
                                "  for m in tarfile.open(sys.argv[1]):\n"
                                "    print(m.name + (' -> ' + m.linkname if m.issym() else ''))\n"
                                "except Exception:\n"
                                "  print('(error)')\n",
                                tar.string()});
  if (!run || !run->status.success()) return {"(not run)"};
  Listing out;
  std::string_view text = run->out;
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    const auto arrow = line.find(" -> ");
    out.push_back(arrow == std::string_view::npos ? entry(std::string(line))
                                                  : entry(std::string(line.substr(0, arrow)),
                                                          std::string(line.substr(arrow + 4))));
  }
  return out;
}

Result<Listing> our_listing(const std::string& tar) {
  // A refusal is handed on as the error, for the caller to compare its text. The blocks that end
  // an archive are not added here, so the caller must pass them in.
  TRY_ASSIGN(auto members, list_package(gzip(tar), kBound));
  Listing out;
  for (const auto& m : members) out.push_back(entry(m.path, m.target));
  return out;
}

// The package `tar` (its end added) is listed when `refused` is empty, else refused with an
// error that begins with `refused`.
void expect_listed_or_refused(const char* name, const std::string& tar,
                              const std::string& refused) {
  // Names the case in every failure below, which would otherwise point only at this shared helper.
  SCOPED_TRACE(name);
  auto listed = list_package(gzip(tar + tar_end()), kBound);
  if (refused.empty()) {
    EXPECT_TRUE(listed) << listed.error();
  } else if (listed) {
    // Records the failure without leaving the function by an assertion, so the remaining cases of
    // the table still run.
    ADD_FAILURE() << "listed";
  } else {
    // Only the beginning is compared, so a case may stop in the middle of a long path, as the one
    // for 33 levels does.
    EXPECT_TRUE(listed.error().starts_with(refused)) << listed.error();
  }
}

const std::string kFolder = tar_header({.name = "top/", .type = '5', .mode = 0755});
// A whole member, its header and its padded data, which makes its size a multiple of 512. Cases
// use that size as the size of the member before it: a reader that believes the field skips
// exactly this member and lands on the next header, while one that ignores the field finds
// top/hidden.
const std::string kHidden = tar_file("top/hidden", "hi");
const std::string kAfter = tar_file("top/after", "a");

// Each package either lists alike in all three readers, or is refused: where GNU tar and
// tarfile disagree, or agree on something else than this reader would install (a member hidden
// in another member's data, a global path, a sparse file's real name).
TEST(PackageReader, ListsWhatTarProgramsListOrRefusesWhereTheyReadDifferently) {
  // Take the link with a size. GNU tar treats the blocks after the link's header as its data,
  // skips top/hidden and goes on at top/after; tarfile gives a symbolic link no data and lists
  // top/hidden. With a folder both list the hidden member, and with a regular file header whose
  // name ends in a slash both skip it, yet these are refused as well: agreement between the two
  // programs is not enough for a package to be accepted.
  struct Case {
    const char* name;
    std::string tar;
    Listing gnu, python;  // as the two programs list it; when `refused` is empty, also ours
    std::string refused;  // the start of the refusal
  };
  // The quotation mark is left open on purpose: each case goes on with the rest of the name, so
  // that adding l and a closing quote gives "top/l".
  const std::string differently = "the update package holds \"top/";
  // Where a member has two names, GNU tar takes the later header and tarfile the earlier one, and
  // the refusal uses the later: "top/second". After a pax path and a second pax header without
  // one, GNU tar even falls back to the name in the member's own header, "top/after". In the
  // sparse case the map "1\n0\n3\n" is 6 bytes, which 506 NULs fill up to one block of 512; with
  // the 3 bytes of data that makes the size of 515.
  const Case cases[] = {
      {"plain members", kFolder + kAfter, {"top", "top/after"}, {"top", "top/after"}, ""},
      {"a ustar name prefix",
       kFolder + tar_header({.name = "after", .size = 1, .prefix = "top"}) + tar_blocks("a"),
       {"top", "top/after"},
       {"top", "top/after"},
       ""},
      {"a pax path and link path",
       kFolder + tar_pax('x', {{"path", "top/long"}}) + tar_file("top/short", "a") +
           tar_pax('x', {{"linkpath", "long"}, {"mtime", "1"}}) +
           tar_header({.name = "top/l", .type = '2', .link = "short"}),
       {"top", "top/long", "top/l -> long"},
       {"top", "top/long", "top/l -> long"},
       ""},
      {"a long name and a long link target, and a pax header besides",
       kFolder + tar_long('L', "top/long") + tar_pax('x', {{"mtime", "1"}}) +
           tar_file("top/short", "a") + tar_long('K', "long") +
           tar_header({.name = "top/l", .type = '2', .link = "short"}),
       {"top", "top/long", "top/l -> long"},
       {"top", "top/long", "top/l -> long"},
       ""},
      {"a global pax comment (git archive's)",
       tar_pax('g', {{"comment", "0123abcd"}}) + kFolder + kAfter,
       {"top", "top/after"},
       {"top", "top/after"},
       ""},
      {"a link whose size field hides a member from GNU tar",
       kFolder + tar_header({.name = "top/l", .type = '2', .size = kHidden.size(), .link = "x"}) +
           kHidden + kAfter,
       {"top", "top/l -> x", "top/after"},
       {"top", "top/l -> x", "top/hidden", "top/after"},
       differently + "l\" with headers that tar programs read differently (a link with a size)"},
      {"a link whose pax size hides a member from GNU tar",
       kFolder + tar_pax('x', {{"size", std::to_string(kHidden.size())}}) +
           tar_header({.name = "top/l", .type = '2', .link = "x"}) + kHidden + kAfter,
       {"top", "top/l -> x", "top/after"},
       {"top", "top/l -> x", "top/hidden", "top/after"},
       differently + "l\" with headers that tar programs read differently (a link with a size)"},
      {"a folder with a size field",
       kFolder + tar_header({.name = "top/d/", .type = '5', .size = kHidden.size()}) + kHidden +
           kAfter,
       {"top", "top/d", "top/hidden", "top/after"},
       {"top", "top/d", "top/hidden", "top/after"},
       differently + "d/\" with headers that tar programs read differently (a folder with a size)"},
      {"a file header with a folder's name and data",
       kFolder + tar_header({.name = "top/f/", .type = '\0', .size = kHidden.size()}) + kHidden +
           kAfter,
       {"top", "top/f", "top/after"},
       {"top", "top/f", "top/hidden", "top/after"},
       differently + "f/\" with headers that tar programs read differently (a file whose name "
                     "ends in a slash)"},
      {"a regular file header with a folder's name and data",
       kFolder + tar_header({.name = "top/f/", .size = kHidden.size()}) + kHidden + kAfter,
       {"top", "top/f", "top/after"},
       {"top", "top/f", "top/after"},
       differently + "f/\" with headers that tar programs read differently (a file whose name "
                     "ends in a slash)"},
      {"a global pax path",
       kFolder + tar_pax('g', {{"path", "top/global"}}) + kAfter,
       {"top", "top/global"},
       {"top", "top/global"},
       "the update package holds a global pax header with a \"path\" record, which tar "
       "programs apply differently"},
      {"a global pax link path",
       kFolder + tar_pax('g', {{"linkpath", "elsewhere"}}) +
           tar_header({.name = "top/l", .type = '2', .link = "after"}) + kAfter,
       {"top", "top/l -> elsewhere", "top/after"},
       {"top", "top/l -> elsewhere", "top/after"},
       "the update package holds a global pax header with a \"linkpath\" record"},
      {"two long names for one member",
       kFolder + tar_long('L', "top/first") + tar_long('L', "top/second") + kAfter,
       {"top", "top/second"},
       {"top", "top/first"},
       differently + "second\" with headers that tar programs read differently (two long names "
                     "for one member)"},
      {"two long link targets for one member",
       kFolder + tar_long('K', "first") + tar_long('K', "second") +
           tar_header({.name = "top/l", .type = '2', .link = "x"}),
       {"top", "top/l -> second"},
       {"top", "top/l -> first"},
       differently + "l\" with headers that tar programs read differently (two long link "
                     "targets for one member)"},
      {"two pax paths for one member",
       kFolder + tar_pax('x', {{"path", "top/first"}}) + tar_pax('x', {{"path", "top/second"}}) +
           kAfter,
       {"top", "top/second"},
       {"top", "top/first"},
       differently + "second\" with headers that tar programs read differently (two pax headers "
                     "for one member)"},
      {"a pax path, then another pax header for the same member",
       kFolder + tar_pax('x', {{"path", "top/first"}}) + tar_pax('x', {{"mtime", "1"}}) + kAfter,
       {"top", "top/after"},
       {"top", "top/first"},
       differently + "after\" with headers that tar programs read differently (two pax headers "
                     "for one member)"},
      {"a long name, then a pax path",
       kFolder + tar_long('L', "top/first") + tar_pax('x', {{"path", "top/second"}}) + kAfter,
       {"top", "top/second"},
       {"top", "top/first"},
       differently + "second\" with headers that tar programs read differently (a long name and "
                     "a pax path for one member)"},
      {"a name prefix in a GNU header",
       kFolder +
           tar_header(
               {.name = "after", .size = 1, .magic = TarHeader::Magic::Gnu, .prefix = "top"}) +
           tar_blocks("a"),
       {"top", "after"},
       {"top", "top/after"},
       "the update package holds \"after\" with headers that tar programs read differently (a "
       "name prefix in a header that is not POSIX ustar)"},
      {"a pax sparse file",
       kFolder +
           tar_pax('x', {{"GNU.sparse.major", "1"},
                         {"GNU.sparse.minor", "0"},
                         {"GNU.sparse.name", "top/real"},
                         {"GNU.sparse.realsize", "3"}}) +
           tar_header({.name = "top/GNUSparseFile.0/real", .size = 515}) +
           tar_blocks(std::string("1\n0\n3\n") + std::string(506, '\0') + "abc"),
       {"top", "top/real"},
       {"top", "top/real"},
       "the update package holds a sparse file (\"top/GNUSparseFile.0/real\", with a "
       "\"GNU.sparse.major\" record)"},
      {"a long name that no member follows",
       kFolder + tar_long('L', "top/first"),
       {"top"},
       {"top", "(error)"},
       "the update package could not be unpacked: it ends with the header of a member that is "
       "not there"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file is overwritten for each case. The two programs read it as a plain tar, while
    // our reader gets the same bytes through gzip.
    write_text(dir / "p.tar", c.tar + tar_end());
    // Both programs are checked for refused packages too, so the table's claim about how they read
    // each one is itself tested. A program that begins to read a header in another way fails here.
    EXPECT_EQ(gnu_tar_listing(dir / "p.tar"), c.gnu) << "GNU tar";
    EXPECT_EQ(python_tarfile_listing(dir / "p.tar"), c.python) << "Python's tarfile";
    auto ours = our_listing(c.tar + tar_end());
    if (c.refused.empty()) {
      // Reading the listing of a refused package would be invalid, so this assertion has to stop
      // the test, and with it the cases that follow.
      ASSERT_TRUE(ours) << ours.error();
      // One comparison is enough, as the rows without a refusal give the same listing for both
      // programs.
      EXPECT_EQ(*ours, c.gnu);
    } else if (ours) {
      ADD_FAILURE() << "listed as " << fmt::format("{}", fmt::join(*ours, ", "));
    } else {
      EXPECT_TRUE(ours.error().starts_with(c.refused)) << ours.error();
    }
  }
}

// The number of members, the depth and length of a path and the length of a link target are
// bounded, so that neither a listing nor an install takes long however the package is made.
TEST(PackageReader, BoundsMembersPathsAndLinkTargets) {
  // The folder and 10,000 empty files make 10,001 members, one over the limit. A file without data
  // is a single header block of 512 bytes.
  std::string many = kFolder;
  for (int i = 0; i < 10000; ++i) many += tar_header({.name = fmt::format("top/{}", i)});
  std::string deep_folder = "top";
  // 31 folders with top itself, so a file directly inside sits at level 32 and one more folder
  // makes it 33.
  for (int i = 0; i < 30; ++i) deep_folder += "/d";
  // A link's target of 20,000 components, in a package of a few hundred bytes: a check that
  // rebuilds the path at each component takes time growing with the square of that number.
  std::string long_target;
  for (int i = 0; i < 20000; ++i) long_target += "a/";
  // Global pax comments of 1 MiB each, the most one header may hold.
  const std::string comment = tar_pax('g', {{"comment", std::string((1 << 20) - 20, 'c')}});
  // Each comment record is 1,048,573 bytes: 1,048,556 letters and 17 bytes for the length, the key
  // and the newline. 32 of them come to 33,554,336 bytes, just below 32 MiB (33,554,432), and are
  // listed; the 33rd goes over.
  std::string comments_32 = kFolder, comments_33;
  for (int i = 0; i < 32; ++i) comments_32 += comment;
  comments_33 = comments_32 + comment;
  struct Case {
    const char* name;
    std::string tar;
    std::string refused;  // empty: listed
  };
  // The first row cuts the long archive back to 9,999 file headers, which with the folder makes
  // exactly 10,000 members. The path rows add "top/", 4 bytes, to 1,020 or 1,021 letters, so they
  // end on 1,024 and 1,025. Such lengths do not fit the header's own name and link fields, hence
  // the pax records.
  const Case cases[] = {
      {"10,000 members", kFolder + many.substr(kFolder.size(), 9999 * 512), ""},
      {"32 MiB of headers", comments_32 + kAfter, ""},
      {"33 MiB of headers", comments_33 + kAfter,
       "the update package could not be unpacked: its members' headers hold more than 33 MB"},
      {"10,001 members", many,
       "the update package holds more than 10000 members, far more than an update needs"},
      {"32 levels", tar_file(deep_folder + "/f", "x"), ""},
      {"33 levels", tar_file(deep_folder + "/d/f", "x"),
       "the update package holds a path deeper than 32 folders (\"top/d/d/d/"},
      {"a path of 1,024 bytes", tar_pax('x', {{"path", "top/" + std::string(1020, 'n')}}) + kAfter,
       ""},
      {"a path of 1,025 bytes", tar_pax('x', {{"path", "top/" + std::string(1021, 'n')}}) + kAfter,
       "the update package holds a path longer than 1024 bytes (\"top/nnn"},
      {"a link target of 1,024 bytes",
       kFolder + tar_pax('x', {{"linkpath", std::string(1024, 't')}}) +
           tar_header({.name = "top/l", .type = '2'}),
       ""},
      {"a link target of 20,000 components",
       kFolder + tar_pax('x', {{"linkpath", long_target}}) +
           tar_header({.name = "top/l", .type = '2'}),
       "the update package holds a link \"top/l\" whose target is longer than 1024 bytes"},
  };
  for (const auto& c : cases) expect_listed_or_refused(c.name, c.tar, c.refused);
}

// A link is judged by where it leads, however deep it sits and however long its target is: up
// to its package's folder and no further, and never through another link on its way.
TEST(PackageReader, LinksAreJudgedAlongTheirWholeTarget) {
  // The folder that holds the deep link is 31 levels down counting top, so 30 steps up end in top
  // and "after" there is inside the package. The 31st step leaves top, and the same name then lies
  // outside.
  std::string deep = "top";
  for (int i = 0; i < 30; ++i) deep += "/d";
  std::string up30, up31;
  for (int i = 0; i < 30; ++i) up30 += "../";
  up31 = up30 + "../";
  std::string down;
  // From top this leads to the same folder as deep, so following it with up30 comes back to top.
  for (int i = 0; i < 30; ++i) down += "d/";
  struct Case {
    const char* name;
    std::string tar;
    std::string refused;
  };
  const std::string deep_link = deep + "/l";
  // A target may end at another link, as top/a does at top/b, but may not pass through one: in
  // "here/x" the link is a step on the way, even though it points only to its own folder. In both
  // cases the link that is met comes later in the archive, so a link cannot be judged by the
  // members before it alone. Down and up again takes 60 + 90 + 5 = 155 bytes, more than the 100 of
  // a header's link field, so that target needs a pax record.
  const Case cases[] = {
      {"up to the folder from 30 levels down",
       kFolder + tar_header({.name = deep_link, .type = '2', .link = up30 + "after"}) + kAfter, ""},
      {"one level more",
       kFolder + tar_header({.name = deep_link, .type = '2', .link = up31 + "after"}) + kAfter,
       "the update package holds a link \"" + deep_link + "\" that points outside its folder"},
      {"down 30 levels and up again",
       kFolder + tar_pax('x', {{"linkpath", down + up30 + "after"}}) +
           tar_header({.name = "top/l", .type = '2'}) + tar_file(deep + "/f", "x") + kAfter,
       ""},
      {"down 30 levels through a link at the end",
       kFolder + tar_pax('x', {{"linkpath", down + "here/x"}}) +
           tar_header({.name = "top/l", .type = '2'}) +
           tar_header({.name = deep + "/here", .type = '2', .link = "."}),
       "the update package holds a link \"top/l\" that points through the link \"" + deep +
           "/here\""},
      {"a link onto a link",
       kFolder + tar_header({.name = "top/a", .type = '2', .link = "b"}) +
           tar_header({.name = "top/b", .type = '2', .link = "after"}) + kAfter,
       ""},
  };
  for (const auto& c : cases) expect_listed_or_refused(c.name, c.tar, c.refused);
}

}  // namespace
}  // namespace quelvo::updater
