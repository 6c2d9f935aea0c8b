// The proxy-script functions that need no host helper, written in JavaScript and run in every
// engine state before the script. The ones that resolve names are native (VnJsProxy.cpp).
#pragma once

namespace vnjsproxy {

inline constexpr const char kPacFunctions[] = R"JS(
function isPlainHostName(host) {
    return String(host).indexOf('.') < 0;
}

function dnsDomainIs(host, domain) {
    host = String(host); domain = String(domain);
    return host.length >= domain.length &&
           host.substring(host.length - domain.length) === domain;
}

function localHostOrDomainIs(host, hostdom) {
    host = String(host); hostdom = String(hostdom);
    if (host === hostdom) return true;
    return host.indexOf('.') < 0 && hostdom.lastIndexOf(host + '.', 0) === 0;
}

function dnsDomainLevels(host) {
    return String(host).split('.').length - 1;
}

function alert(message) {}

function getClientVersion() { return '1.0'; }

var __vnDays = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __vnMonths = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN',
                  'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];

// Splits off a trailing "GMT" argument: [args, useUtc].
function __vnTimeArgs(args) {
    var list = Array.prototype.slice.call(args);
    var utc = list.length > 0 && list[list.length - 1] === 'GMT';
    if (utc) list.pop();
    return [list, utc];
}

function __vnInRange(value, first, last) {
    return first <= last ? (first <= value && value <= last) : (value >= first || value <= last);
}

function weekdayRange(wd1, wd2, gmt) {
    var parsed = __vnTimeArgs(arguments), list = parsed[0];
    var now = new Date();
    var today = parsed[1] ? now.getUTCDay() : now.getDay();
    var first = __vnDays.indexOf(list[0]);
    if (first < 0) return false;
    if (list.length < 2) return today === first;
    var last = __vnDays.indexOf(list[1]);
    if (last < 0) return false;
    return __vnInRange(today, first, last);
}

// A dateRange argument is a day (1..31), a month name or a four-digit year.
function __vnDateField(value) {
    if (typeof value === 'string') {
        var month = __vnMonths.indexOf(value);
        return month < 0 ? null : { kind: 'month', value: month };
    }
    if (typeof value !== 'number') return null;
    return value > 31 ? { kind: 'year', value: value } : { kind: 'day', value: value };
}

// Orders a field list as year, month, day and returns a comparable number.
function __vnDateKey(fields, now, utc) {
    var parts = { year: null, month: null, day: null };
    for (var i = 0; i < fields.length; i++) parts[fields[i].kind] = fields[i].value;
    var key = 0;
    if (parts.year !== null) key = parts.year;
    key = key * 100 + (parts.month !== null ? parts.month : 0);
    key = key * 100 + (parts.day !== null ? parts.day : 0);
    return key;
}

function __vnNowFields(kinds, now, utc) {
    var values = {
        year: utc ? now.getUTCFullYear() : now.getFullYear(),
        month: utc ? now.getUTCMonth() : now.getMonth(),
        day: utc ? now.getUTCDate() : now.getDate()
    };
    var fields = [];
    for (var i = 0; i < kinds.length; i++) fields.push({ kind: kinds[i], value: values[kinds[i]] });
    return fields;
}

function dateRange() {
    var parsed = __vnTimeArgs(arguments), list = parsed[0], utc = parsed[1];
    if (list.length < 1 || list.length > 6 || (list.length > 1 && list.length % 2)) return false;
    var fields = [];
    for (var i = 0; i < list.length; i++) {
        var field = __vnDateField(list[i]);
        if (!field) return false;
        fields.push(field);
    }
    var half = list.length > 1 ? list.length / 2 : 1;
    var start = fields.slice(0, half), end = list.length > 1 ? fields.slice(half) : start;
    var kinds = start.map(function (f) { return f.kind; });
    for (var j = 0; j < half; j++) if (end[j].kind !== kinds[j]) return false;
    var now = __vnNowFields(kinds, new Date(), utc);
    var today = __vnDateKey(now), first = __vnDateKey(start), last = __vnDateKey(end);
    if (kinds.indexOf('year') >= 0) return first <= today && today <= last;
    return __vnInRange(today, first, last);
}

function timeRange() {
    var parsed = __vnTimeArgs(arguments), list = parsed[0], utc = parsed[1];
    var now = new Date();
    var h = utc ? now.getUTCHours() : now.getHours();
    var m = utc ? now.getUTCMinutes() : now.getMinutes();
    var s = utc ? now.getUTCSeconds() : now.getSeconds();
    for (var i = 0; i < list.length; i++) if (typeof list[i] !== 'number') return false;
    if (list.length === 1) return h === list[0];
    var seconds = h * 3600 + m * 60 + s, first, last;
    if (list.length === 2) {
        first = list[0] * 3600; last = list[1] * 3600 + 3599;
    } else if (list.length === 4) {
        first = list[0] * 3600 + list[1] * 60; last = list[2] * 3600 + list[3] * 60 + 59;
    } else if (list.length === 6) {
        first = list[0] * 3600 + list[1] * 60 + list[2]; last = list[3] * 3600 + list[4] * 60 + list[5];
    } else {
        return false;
    }
    return __vnInRange(seconds, first, last);
}

// IPv4 or IPv6 text to an array of 16-bit groups (IPv4: two groups), or null.
function __vnParseAddress(text) {
    text = String(text);
    if (text.indexOf(':') < 0) {
        var octets = text.split('.');
        if (octets.length !== 4) return null;
        var groups = [];
        for (var i = 0; i < 4; i++) {
            if (!/^\d{1,3}$/.test(octets[i]) || Number(octets[i]) > 255) return null;
        }
        groups.push(Number(octets[0]) * 256 + Number(octets[1]));
        groups.push(Number(octets[2]) * 256 + Number(octets[3]));
        return groups;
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
