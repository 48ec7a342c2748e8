// Builds update lists for the tests: regions with force levels, packages of each kind
// and their images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace updater_test {

struct ImageParams {
  std::string url;
  std::string size;  // empty: no size attribute
};

struct ListParams {
  std::vector<std::string> otherRegionsBefore{"us"};
  std::string region = "jp";
  std::string systemVersion = "05.050.000";
  std::string systemLabel = "5.05";
  std::string updateType = "full";
  ImageParams systemImage{"http://pkg.example/zuk.xub", "12345"};
  bool withForce = true;
  std::string level0 = "03.000.000";
  std::string level1 = "04.000.000";
  std::vector<std::string> productIds{"CUSA00001", "CUSA00002"};
  bool withSystemEx = true;
  bool withRecovery = true;
};

// The list text for a params; the system image URL is split across a line break and an
// entity so that the text arrives in several pieces.
std::string buildList(const ListParams& params);

}  // namespace updater_test
