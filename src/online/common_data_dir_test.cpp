#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/utf8.h"
#include "file/dir.h"
#include "online/certificate_storage.h"
#include "vfs/vfs_provider_manager.h"

namespace Tevlar {
namespace {

// Directory objects name folders by path, so the server folder below
// /usr/local is named whether or not it exists yet; nothing is created.
TEST(CommonDataDirectoryTest, NamesTheServerFolderBelowUsrLocal) {
  std::shared_ptr<FileManagement::VfsProvidersRepo> repo = FileManagement::CreateVfsProvidersRepo();
  FileManagement::AddOSFilesProvider(*repo);
  FileManagement::SetProvider(*repo);

  const std::unique_ptr<i_dir> folder = GetProductCommonDataDirectory();
  ASSERT_NE(folder, nullptr);
  ASSERT_NE(folder->GetFullPath(), nullptr);
  std::string path = Common::ConvertToUtf8(folder->GetFullPath());
  if (!path.empty() && path.back() == '/') path.pop_back();
  EXPECT_EQ(path, "/usr/local/Veltora/Lumvarin");
}

}  // namespace
}  // namespace Tevlar
