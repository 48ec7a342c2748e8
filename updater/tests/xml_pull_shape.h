// The title-patch version-file shape as a reader definition, shared by the reader's tests,
// its fuzz target and its event printer.
#pragma once

#include "updater/xml_pull.h"

namespace xml_pull_shape {

inline const TejQzXmlElement kLevel0[] = {{"titlepatch", kTejQzXmlKindElement}, {"", 0}};
inline const TejQzXmlElement kLevel1[] = {{"tag", kTejQzXmlKindElement}, {"", 0}};
inline const TejQzXmlElement kLevel2[] = {{"package", kTejQzXmlKindElement}, {"", 0}};
inline const TejQzXmlElement kLevel3[] = {{"hybrid_package", kTejQzXmlKindElement},
                                          {"paramsfo", kTejQzXmlKindElement},
                                          {"change_info", kTejQzXmlKindElement},
                                          {"", 0}};
inline const TejQzXmlElement kLevel4[] = {{"title", kTejQzXmlKindText}, {"title_01", kTejQzXmlKindText}, {"", 0}};
inline const TejQzXmlElement* const kLevels[] = {kLevel0, kLevel1, kLevel2, kLevel3, kLevel4};
inline const TejQzXmlDefinition kDefinition = {kLevels, 5};

}  // namespace xml_pull_shape
