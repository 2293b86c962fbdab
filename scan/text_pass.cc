/*
 * Builds the text pass's work for the runner and runs it. Each batch first clears the shared
 * PassFileSystems; analysis checks a photo's file against what the walk recorded, then reads its
 * text with the engine; writes go through one TextWrites, which prepares its statements on its
 * first write.
 */
#include "scan/text_pass.h"

#include <memory>

#include "core/utf8.h"
#include "db/lib.h"
#include "db/text.h"
#include "scan/write_step.h"

namespace morvel::scan {

Result<void> TextWrites::write(db::Connection& conn, int64_t photo_id, const PhotoText& text) {
  // The statements are prepared against the first connection given and reused after that, so a
  // TextWrites must serve only that connection.
  if (!prepared_) {
    MORVEL_TRY(upsert_, conn.prepare("INSERT INTO photo_text (photo_id, text, lines, confidence) "
                                     "VALUES (?1, ?2, ?3, ?4) "
                                     "ON CONFLICT (photo_id) DO UPDATE SET text = ?2, lines = ?3, confidence = ?4"));
    MORVEL_TRY(done_, conn.prepare("UPDATE photo SET texted_at = ?2 WHERE id = ?1"));
    prepared_ = true;
  }
  // Text of nothing but white space stores no row and deletes any earlier one.
  if (!trim_unicode_space(text.text).empty()) {
    upsert_.bind(1, photo_id).bind(2, text.text).bind(3, static_cast<int64_t>(text.lines));
    upsert_.bind(4, static_cast<double>(text.confidence));
    MORVEL_TRY_VOID(run_and_reset(upsert_));
  } else {
    MORVEL_TRY_VOID(db::delete_photo_text(conn, photo_id));
  }
  // Set in both branches, so a photo without text still leaves kTextSelection.
  done_.bind(1, photo_id).bind(2, db::unix_now());
  return run_and_reset(done_);
}

PassWork<PhotoText> text_pass_work(const OcrEngine& engine, TextWrites& writes) {
  PassWork<PhotoText> work;
  work.pass = Pass::Text;
  work.selection = kTextSelection;
  work.leave_vanished_to_walk = true;
  // The text is read only from the file the walk recorded: a card swapped
  // for another of the same names must not give its photos the other's text.
  auto file_systems = std::make_shared<PassFileSystems>();
  work.before_batch = [file_systems] { file_systems->forget(); };
  work.analyse = [&engine, file_systems](const PendingPhoto& photo) -> Result<PhotoText> {
    if (photo.recorded) {
      MORVEL_TRY(std::optional<FileFacts> there, stat_photo_file(photo.path), "reading " + utf8_lossy(photo.path));
      // When stat finds no file, the check is skipped and recognition decides what follows.
      if (there) {
        MORVEL_TRY_VOID(expect_recorded_file(*there, *photo.recorded, *file_systems),
                        "reading " + utf8_lossy(photo.path));
      }
    }
    return recognise_photo_text(engine, photo);
  };
  work.write = [&writes](db::Connection& c, const PendingPhoto& photo, const PhotoText& text) {
    return writes.write(c, photo.id, text);
  };
  return work;
}

Result<PassReport> run_text_pass(db::Connection& conn, const OcrEngine& engine, const IndexControl& control,
                                 const std::vector<int64_t>& folders_away) {
  // The work's write step holds a reference to this local, so the work must not outlive this call.
  TextWrites writes;
  PassWork<PhotoText> work = text_pass_work(engine, writes);
  work.folders_away = folders_away;
  return run_pass(conn, control, work);
}

}  // namespace morvel::scan
