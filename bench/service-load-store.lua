-- wrk script for bench/service-load: a stream of new memos as pads store them (module-write, the
-- body line plus its final CR LF); or, when TUVO_KEYS names memos, a stream of changes to those,
-- taken in turn, as pads store an edited memo (module-modify). Counts the stores the service
-- acknowledged.
local id, pass, idkey = os.getenv("TUVO_ID"), os.getenv("TUVO_PASS"), os.getenv("TUVO_IDKEY")
local keys = {}
for k in string.gmatch(os.getenv("TUVO_KEYS") or "", "[0-9]+") do
    table.insert(keys, k)
end

local threads = {}
local count = 0
function setup(thread)
    count = count + 1
    thread:set("tid", count)
    table.insert(threads, thread)
end

local n = 0
acked = 0
refused = 0

function request()
    n = n + 1
    local title = "load-" .. tid .. "-" .. n
    local key, path = "0", "/tuvo/module-write.php"
    if #keys > 0 then
        key, path = keys[(n + tid * 7) % #keys + 1], "/tuvo/module-modify.php"
    end
    local body = "ID=" .. id .. "&COL=" .. (n % 6 + 1) .. "&IDKEY=" .. idkey .. "&PASS=" .. pass ..
                 "&MKEY=" .. key .. "&TITLE=" .. title .. "&CONTENTS=%B0%A1%B3%AA line 1\r\nline 2 of " .. n .. "\r\n"
    return wrk.format("POST", path, {["Content-Type"] = "application/x-www-form-urlencoded"}, body)
end

function response(status, headers, body)
    if status == 200 and body == "[OK]" then
        acked = acked + 1
    else
        refused = refused + 1
    end
end

function done(summary, latency, requests)
    local a, r = 0, 0
    for _, t in ipairs(threads) do
        a = a + t:get("acked")
        r = r + t:get("refused")
    end
    local e = summary.errors
    io.write(string.format("RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d max_us=%d " ..
                           "errors=%d acked=%d refused=%d\n",
                           summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
                           latency.max, e.connect + e.read + e.write + e.status + e.timeout, a, r))
end
