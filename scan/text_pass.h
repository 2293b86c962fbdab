// The text pass: gives every indexed photo its recognised text. It runs the
// analysis runner (scan/runner.h) over the photos the index pass has done
// and this pass has not, reads each one's text with the cycle's engine
// (scan/ocr.h) on the indexing pool, and stores a batch's texts in one
// transaction. A photo without text keeps no text row; one that cannot be
// read is recorded under the pass "text" and left alone until its file
// changes.
//
//   MORVEL_TRY(OcrEngine engine, load_ocr_engine(models));
//   MORVEL_TRY(PassReport report, run_text_pass(conn, engine, control));
#pragma once

#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"
#include "scan/ocr.h"
#include "scan/runner.h"

namespace morvel::scan {

// Indexed photos without text that the pass has not given up on, but those
// of the folders away listed at ?2 and the photos of drives away listed at
// ?3; with the file the walk recorded.
inline constexpr std::string_view kTextSelection =
    "SELECT p.id, p.path, p.size_bytes, p.mtime_ns, p.hash, p.dev, p.ino, p.born_ns, p.fs_uuid FROM photo p "
    "LEFT JOIN scan_error e ON e.photo_id = p.id AND e.pass = 'text' "
    "WHERE p.texted_at IS NULL AND p.indexed_at IS NOT NULL AND e.photo_id IS NULL "
    "AND p.folder_id NOT IN (SELECT value FROM json_each(?2)) "
    "AND p.id NOT IN (SELECT value FROM json_each(?3)) LIMIT ?1";

// Stores one photo's text: the row replaced in place when the text holds
// more than white space, else any earlier row deleted (the full-text index
// follows through the schema's triggers); then `texted_at` is set to now.
class TextWrites {
 public:
  Result<void> write(db::Connection& conn, int64_t photo_id, const PhotoText& text);

 private:
  bool prepared_ = false;  // the statements below, on first use
  db::Statement upsert_, done_;
};

// What the pass brings to the runner; its analysis uses `engine`, which
// must outlive it, and its writes `writes`.
PassWork<PhotoText> text_pass_work(const OcrEngine& engine, TextWrites& writes);

// Runs the pass until no photo is left, stop is set, or a database error.
// The photos of the library folders `folders_away` wait for their return.
Result<PassReport> run_text_pass(db::Connection& conn, const OcrEngine& engine, const IndexControl& control,
                                 const std::vector<int64_t>& folders_away = {});

}  // namespace morvel::scan
