// Whether an update or a news item concerns this machine.
#pragma once

#include "beacon/xml/VnXmlNode.h"

#include <string>

// The Installiert condition of an update entry: 1 or 0; never fails.
int IsApplicableCondition(const std::string& installiert);

// A condition element of a news item (if, and, or, xor, not, true, false, osversion, product,
// regEntry). Throws VnXmlException with "unknown node type:" or
// "element 'not' must at least contain one child"; errors of the XML wrapper propagate.
bool EvaluateCondition(const CVnXmlNode& element);

// The running system's version text for osversion; "" when it can't be found.
std::string CurrentOsVersionText();
