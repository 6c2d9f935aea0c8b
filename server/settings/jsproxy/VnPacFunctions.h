// The proxy-script functions that need no host helper, written in JavaScript and run in every
// fresh global before the script. The ones that resolve names or write to the log are native
// (VnJsProxy.cpp). They behave as browsers' do; docs/proxy.md lists each and the choices made
// where browsers differ among themselves.
#pragma once

namespace vnjsproxy {

inline constexpr const char kPacFunctions[] = R"JS(
var __vnClock = NaN;  // a fixed time (ms since 1970) in tests, else the system clock

function __vnNow() {
    return isNaN(__vnClock) ? new Date() : new Date(__vnClock);
}

var console = (function () {
    var log = __vnLog;
    var write = function () { log.apply(null, arguments); };
    return { log: write, info: write, warn: write, error: write, debug: write };
})();

function isPlainHostName(host) {
    return String(host).search(/\.|:/) === -1;
}

function dnsDomainIs(host, domain) {
    host = String(host); domain = String(domain);
    return host.length >= domain.length &&
           host.substring(host.length - domain.length) === domain;
}

function localHostOrDomainIs(host, hostdom) {
    host = String(host); hostdom = String(hostdom);
    return host === hostdom || hostdom.lastIndexOf(host + '.', 0) === 0;
}

function dnsDomainLevels(host) {
    return String(host).split('.').length - 1;
}

function isValidIpAddress(ipchars) {
    var match = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(ipchars));
    if (!match) return false;
    for (var i = 1; i <= 4; i++) if (Number(match[i]) > 255) return false;
    return true;
}

function convert_addr(ipchars) {
    var bytes = String(ipchars).split('.');
    return ((bytes[0] & 0xff) << 24) | ((bytes[1] & 0xff) << 16) |
           ((bytes[2] & 0xff) << 8) | (bytes[3] & 0xff);
}

function isInNet(ipaddr, pattern, maskstr) {
    if (!isValidIpAddress(pattern) || !isValidIpAddress(maskstr)) return false;
    if (!isValidIpAddress(ipaddr)) {
        ipaddr = dnsResolve(ipaddr);
        if (ipaddr === null || !isValidIpAddress(ipaddr)) return false;
    }
    var mask = convert_addr(maskstr);
    return (convert_addr(ipaddr) & mask) === (convert_addr(pattern) & mask);
}

// shExpMatch's pattern language, as browsers give it to scripts: '*' any text, '?' one
// character, '.' itself, everything else regular-expression syntax, anchored at both ends.
// shExpMatch itself is native and hands here only the patterns that use that syntax.
function __vnShExpRegExp(url, pattern) {
    var re = new RegExp('^' + String(pattern).replace(/\./g, '\\.').replace(/\*/g, '.*')
                                              .replace(/\?/g, '.') + '$');
    return re.test(String(url));
}

var __vnDays = { SUN: 0, MON: 1, TUE: 2, WED: 3, THU: 4, FRI: 5, SAT: 6 };
var __vnMonths = { JAN: 0, FEB: 1, MAR: 2, APR: 3, MAY: 4, JUN: 5,
                   JUL: 6, AUG: 7, SEP: 8, OCT: 9, NOV: 10, DEC: 11 };

function __vnLookup(table, name) {
    return Object.prototype.hasOwnProperty.call(table, name) ? table[name] : -1;
}

// The arguments without a trailing "GMT", and whether it was there.
function __vnTimeArgs(args) {
    var list = Array.prototype.slice.call(args);
    var utc = list.length > 0 && list[list.length - 1] === 'GMT';
    if (utc) list.pop();
    return { list: list, utc: utc };
}

function weekdayRange() {
    var parsed = __vnTimeArgs(arguments), list = parsed.list;
    if (list.length < 1 || list.length > 2) return false;
    var now = __vnNow();
    var today = parsed.utc ? now.getUTCDay() : now.getDay();
    var first = __vnLookup(__vnDays, list[0]);
    var last = list.length === 2 ? __vnLookup(__vnDays, list[1]) : first;
    if (first < 0 || last < 0) return false;
    return first <= last ? first <= today && today <= last : today >= first || today <= last;
}

// dateRange as browsers compute it: the arguments' first half sets the fields of a start date
// (1 January, 00:00:00 of the current year), the second half those of an end date (31 December,
// 23:59:59); a number below 32 (or a text starting with one) is a day, a larger one a year, else
// a month name. Two days alone (or a day and a month) stay in the current month. A start after
// the end wraps over the year's end (DEC to JAN).
function dateRange() {
    var parsed = __vnTimeArgs(arguments), list = parsed.list, argc = list.length;
    if (argc < 1) return false;
    var date = __vnNow();
    if (argc === 1) {
        var single = parseInt(list[0], 10);
        if (isNaN(single))
            return (parsed.utc ? date.getUTCMonth() : date.getMonth()) === __vnLookup(__vnMonths, list[0]);
        if (single < 32) return (parsed.utc ? date.getUTCDate() : date.getDate()) === single;
        return (parsed.utc ? date.getUTCFullYear() : date.getFullYear()) === single;
    }
    var year = date.getFullYear();
    var first = new Date(year, 0, 1, 0, 0, 0), last = new Date(year, 11, 31, 23, 59, 59);
    var adjustMonth = false, half = argc >> 1;
    var set = function (target, value, inFirstHalf) {
        var number = parseInt(value, 10);
        if (isNaN(number)) {
            target.setMonth(__vnLookup(__vnMonths, value));
        } else if (number < 32) {
            if (inFirstHalf) adjustMonth = argc <= 2;
            target.setDate(number);
        } else {
            target.setFullYear(number);
        }
    };
    for (var i = 0; i < half; i++) set(first, list[i], true);
    for (var j = half; j < argc; j++) set(last, list[j], false);
    if (adjustMonth) {
        first.setMonth(date.getMonth());
        last.setMonth(date.getMonth());
    }
    if (parsed.utc)
        date = new Date(date.getUTCFullYear(), date.getUTCMonth(), date.getUTCDate(),
                        date.getUTCHours(), date.getUTCMinutes(), date.getUTCSeconds());
    if (first <= last) return first <= date && date <= last;
    return date >= first || date <= last;
}

function timeRange() {
    var parsed = __vnTimeArgs(arguments), list = parsed.list;
    for (var i = 0; i < list.length; i++) {
        if (!/^\s*\d+\s*$/.test(String(list[i]))) return false;
        list[i] = Number(list[i]);
    }
    var now = __vnNow(), utc = parsed.utc;
    var h = utc ? now.getUTCHours() : now.getHours();
    var m = utc ? now.getUTCMinutes() : now.getMinutes();
    var s = utc ? now.getUTCSeconds() : now.getSeconds();
    var seconds = h * 3600 + m * 60 + s, first, last;
    switch (list.length) {
    case 1: return h === list[0];
    case 2: return list[0] <= h && h <= list[1];
    case 4:
        first = list[0] * 3600 + list[1] * 60; last = list[2] * 3600 + list[3] * 60 + 59;
        break;
    case 6:
        first = list[0] * 3600 + list[1] * 60 + list[2]; last = list[3] * 3600 + list[4] * 60 + list[5];
        break;
    default: return false;
    }
    return first <= seconds && seconds <= last;
}

function getClientVersion() { return '1.0'; }

// IPv4 or IPv6 text to an array of 16-bit groups (IPv4: two groups), or null.
function __vnParseAddress(text) {
    text = String(text);
    if (text.indexOf(':') < 0) {
        if (!isValidIpAddress(text)) return null;
        var octets = text.split('.').map(Number);
        return [octets[0] * 256 + octets[1], octets[2] * 256 + octets[3]];
    }
    var halves = text.split('::');
    if (halves.length > 2) return null;
    var head = halves[0] ? halves[0].split(':') : [];
    var tail = halves.length === 2 && halves[1] ? halves[1].split(':') : [];
    var missing = 8 - head.length - tail.length;
    if (halves.length === 1 ? missing !== 0 : missing < 1) return null;
    var zeros = [];
    for (var z = 0; z < missing; z++) zeros.push('0');
    var all = head.concat(zeros, tail);
    var result = [];
    for (var k = 0; k < all.length; k++) {
        if (!/^[0-9a-fA-F]{1,4}$/.test(all[k])) return null;
        result.push(parseInt(all[k], 16));
    }
    return result;
}

function isInNetEx(ipAddress, ipPrefix) {
    var parts = String(ipPrefix).split('/');
    if (parts.length !== 2 || !/^\d{1,3}$/.test(parts[1])) return false;
    var address = __vnParseAddress(ipAddress), network = __vnParseAddress(parts[0]);
    var bits = Number(parts[1]);
    if (!address || !network || address.length !== network.length || bits > address.length * 16)
        return false;
    for (var i = 0; i < address.length && bits > 0; i++, bits -= 16) {
        var mask = bits >= 16 ? 0xffff : (0xffff << (16 - bits)) & 0xffff;
        if ((address[i] & mask) !== (network[i] & mask)) return false;
    }
    return true;
}

// IPv6 addresses first, then IPv4, each in numeric order; false for anything unparsable.
function sortIpAddressList(list) {
    var items = String(list).split(';'), parsed = [];
    for (var i = 0; i < items.length; i++) {
        var address = __vnParseAddress(items[i].trim());
        if (!address) return false;
        parsed.push({ text: items[i].trim(), groups: address });
    }
    parsed.sort(function (a, b) {
        if (a.groups.length !== b.groups.length) return b.groups.length - a.groups.length;
        for (var k = 0; k < a.groups.length; k++)
            if (a.groups[k] !== b.groups[k]) return a.groups[k] - b.groups[k];
        return 0;
    });
    return parsed.map(function (p) { return p.text; }).join(';');
}
)JS";

}  // namespace vnjsproxy
