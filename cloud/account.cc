#include "cloud/account.h"

#include "core/utf8.h"
#include "db/names.h"

namespace morvel::cloud {

proto::AccountStatus account_status(Cloud& cloud) {
  std::lock_guard guard(cloud.lock);
  return cloud.status;
}

proto::AccountStatus submit_account_job(Cloud& cloud, AccountJob job) {
  {
    std::lock_guard guard(cloud.jobs_lock);
    cloud.jobs.push_back(std::move(job));
  }
  cloud.jobs_ready.notify_one();
  return account_status(cloud);
}

proto::AccountStatus accept_terms(Cloud& cloud, std::string_view version) {
  return submit_account_job(cloud, {AccountJob::Kind::AcceptTerms, false, std::string(version)});
}

proto::AccountStatus refresh_account(Cloud& cloud) {
  bool signed_in = account_status(cloud).state == proto::AccountState::SignedIn;
  if (!signed_in) return account_status(cloud);
  return submit_account_job(cloud, {AccountJob::Kind::Refresh});
}

proto::AccountStatus forget_device(Cloud& cloud, std::string_view id) {
  return submit_account_job(cloud, {AccountJob::Kind::ForgetDevice, false, ascii_lower(id)});
}

proto::AccountStatus rename_device(Cloud& cloud, std::string_view name) {
  return submit_account_job(cloud, {AccountJob::Kind::RenameDevice, false, std::string(db::trim_white(name))});
}

std::shared_ptr<Cloud> start_cloud_account(std::shared_ptr<vault::SecretStore> secrets, std::string base_url) {
  auto cloud = std::make_shared<Cloud>(std::move(base_url));
  cloud->secrets = std::move(secrets);
  return cloud;
}

}  // namespace morvel::cloud
