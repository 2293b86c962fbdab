/*
 * A thumbnailer body that makes nothing: it answers every job with an error until the job channel
 * has no sender left.
 */
#include "agent/index/thumbnail_job.h"

namespace morvel::agent {

void answer_thumbnails_unavailable(Receiver<ThumbnailJob> jobs, proto::OutputSender out,
                                   std::filesystem::path, std::filesystem::path) {
  while (auto job = jobs.recv()) {
    (void)proto::send_reply(out, job->reply_to, proto::Message::error(job->request_id, "thumbnails are not built yet"));
  }
}

}  // namespace morvel::agent
