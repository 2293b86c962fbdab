#include "cloud/account.h"

#include "core/utf8.h"
#include "db/names.h"

namespace morvel::cloud {

AccountStatus account_status(Cloud& cloud) {
  std::lock_guard guard(cloud.lock);
  return cloud.status;
}

AccountStatus submit_account_job(Cloud& cloud, AccountJob job) {
  {
    std::lock_guard guard(cloud.jobs_lock);
    // No account thread takes jobs yet: the latest is all there is to do.
    cloud.jobs.clear();
    cloud.jobs.push_back(std::move(job));
  }
  cloud.jobs_ready.notify_one();
  return account_status(cloud);
}

AccountStatus accept_terms(Cloud& cloud, std::string_view version) {
  return submit_account_job(cloud, {AccountJob::Kind::AcceptTerms, false, std::string(version)});
}

AccountStatus refresh_account(Cloud& cloud) {
  bool signed_in = account_status(cloud).state == AccountState::SignedIn;
  if (!signed_in) return account_status(cloud);
  return submit_account_job(cloud, {AccountJob::Kind::Refresh});
}

AccountStatus forget_device(Cloud& cloud, std::string_view id) {
  return submit_account_job(cloud, {AccountJob::Kind::ForgetDevice, false, ascii_lower(id)});
}

AccountStatus rename_device(Cloud& cloud, std::string_view name) {
  return submit_account_job(cloud, {AccountJob::Kind::RenameDevice, false, std::string(db::trim_white(name))});
}

std::shared_ptr<Cloud> start_cloud_account(std::shared_ptr<vault::SecretStore> secrets, std::string base_url) {
  auto cloud = std::make_shared<Cloud>(std::move(base_url));
  cloud->secrets = std::move(secrets);
  return cloud;
}

}  // namespace morvel::cloud
