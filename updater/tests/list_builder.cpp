/*
 * Joins the pieces of an update list as plain text in a fixed order: the other regions, then the
 * wanted region with its optional force levels, system package, extension and recovery packages.
 * Nothing is escaped, so each parameter must already be legal XML text. Decoys stand beside the
 * real values, namely a second image and a repeated region, so a reader passes only if it takes
 * the first match.
 */
#include "list_builder.h"

namespace updater_test {

std::string buildList(const ListParams& s) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update_data_list>\n";
  for (const std::string& r : s.otherRegionsBefore) {
    x += "  <region id=\"" + r + "\">\n    <system_xub version=\"09.000.000\" label=\"other\">"
         "<update_data><image size=\"1\">http://other.example/x</image></update_data></system_xub>\n  </region>\n";
  }
  x += "  <region id=\"" + s.region + "\">\n";
  if (s.withForce) {
    x += "    <force_update>\n      <system level0_system_version=\"" + s.level0 + "\" level1_system_version=\"" +
         s.level1 + "\">\n";
    for (size_t i = 0; i < s.productIds.size(); ++i) {
      // The levels come from the index: i = 0 gives 04.000.000 and 05.000.000, i = 1 gives
      // 05.000.000 and 06.000.000. The fixed "0" keeps two digits for up to five ids.
      x += "        <product_requirement id=\"" + s.productIds[i] + "\" level1_system_version=\"0" +
           std::to_string(i + 4) + ".000.000\" level2_system_version=\"0" + std::to_string(i + 5) + ".000.000\"/>\n";
    }
    x += "      </system>\n      <system_ex id=\"EXT\" level1_system_version=\"01.00\" level2_system_version=\"02.00\"/>\n"
         "    </force_update>\n";
  }
  x += "    <system_xub version=\"" + s.systemVersion + "\"";
  if (!s.systemLabel.empty()) x += " label=\"" + s.systemLabel + "\"";
  x += ">\n      <update_data update_type=\"" + s.updateType + "\">\n        <image";
  if (!s.systemImage.size.empty()) x += " size=\"" + s.systemImage.size + "\"";
  std::string url = s.systemImage.url;
  // Split the URL: a line break before it, an entity for one '/' in its middle.
  size_t slash = url.find('/', url.find("//") == std::string::npos ? 0 : url.find("//") + 2);
  if (slash != std::string::npos) url.replace(slash, 1, "&#47;");
  x += ">\n          " + url + "\n        </image>\n        <image>http://second.example/ignored</image>\n"
       "      </update_data>\n    </system_xub>\n";
  if (s.withSystemEx) {
    x += "    <system_ex_xub id=\"EXT-PROD\" version=\"01.020.000\" label=\"ext 1.02\">"
         "<update_data update_type=\"patch\"><image size=\"777\">http://pkg.example/ext.xub</image>"
         "</update_data></system_ex_xub>\n";
  }
  if (s.withRecovery) {
    x += "    <recovery_xub type=\"full\">\n      <preinst_xub version=\"01.00\"/>\n"
         "      <system_xub version=\"04.500.000\" label=\"4.50\"/>\n"
         "      <system_ex_xub id=\"REC-EXT\" version=\"00.90\" label=\"rec ext\"/>\n"
         "      <image size=\"4096\">http://pkg.example/rec.xub</image>\n    </recovery_xub>\n";
  }
  // Same id again with a higher version: a reader that ran on past the first match would report
  // 99.000.000.
  x += "  </region>\n  <region id=\"" + s.region + "\"><system_xub version=\"99.000.000\"/></region>\n";
  x += "</update_data_list>\n";
  return x;
}

}  // namespace updater_test
