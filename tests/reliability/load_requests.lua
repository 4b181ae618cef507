-- wrk script of the reliability table's load group: POSTs the JSON request bodies of LOAD_BODIES
-- (one a line) in turn on every connection, with the Authorization header LOAD_AUTHORIZATION,
-- and counts every answer by its HTTP status and, from the body, by its method and API error
-- code (0 for an answer with data). When done it prints one line a count:
--   LOAD status STATUS COUNT
--   LOAD method METHOD CODE COUNT
--   LOAD socket KIND COUNT          (connect, read, write, timeout)
--   LOAD requests COUNT SECONDS
local bodies = {}
for line in (os.getenv("LOAD_BODIES") or ""):gmatch("[^\n]+") do
  bodies[#bodies + 1] = line
end
if #bodies == 0 then
  bodies[1] = '{"apiVersion":"1.0","method":"getSupportedVersions"}'
end
local authorization = os.getenv("LOAD_AUTHORIZATION")

local threads = {}

function setup(thread)
  threads[#threads + 1] = thread
end

function init(args)
  counts = {}
  prepared = {}
  next_request = 0
  local headers = { ["Content-Type"] = "application/json", ["Authorization"] = authorization }
  for i, body in ipairs(bodies) do
    prepared[i] = wrk.format("POST", nil, headers, body)
  end
end

function request()
  next_request = next_request % #prepared + 1
  return prepared[next_request]
end

local function count(key)
  counts[key] = (counts[key] or 0) + 1
end

function response(status, headers, body)
  count("status " .. status)
  local method = body and body:match('"method"%s*:%s*"([^"]*)"') or "-"
  local code = "0"
  if body and body:find('"error"', 1, true) then
    code = body:match('"code"%s*:%s*(%-?%d+)') or "?"
  elseif not (body and body:find('"data"', 1, true)) then
    code = "none"
  end
  count("method " .. method .. " " .. code)
end

function done(summary, latency, requests)
  local total = {}
  for _, thread in ipairs(threads) do
    for key, n in pairs(thread:get("counts")) do
      total[key] = (total[key] or 0) + n
    end
  end
  for key, n in pairs(total) do
    io.write(string.format("LOAD %s %d\n", key, n))
  end
  for _, kind in ipairs({ "connect", "read", "write", "timeout" }) do
    io.write(string.format("LOAD socket %s %d\n", kind, summary.errors[kind]))
  end
  io.write(string.format("LOAD requests %d %.1f\n", summary.requests, summary.duration / 1e6))
  io.write(string.format("LOAD latency p50 %.1f p99 %.1f max %.1f\n",
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000))
end
