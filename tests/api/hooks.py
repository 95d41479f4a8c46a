"""Schemathesis hooks of the API conformance check (run_schemathesis.py).

Loaded through SCHEMATHESIS_HOOKS. The stock "not a server error" check fails
on every 5xx; the document, though, lists failure answers that the agent is
meant to give with 500 (a duplicate miner job, a body that is not JSON, the
release lookup that cannot reach its endpoint here, ...). So a 5xx passes
only when the operation documents that status and its text is one of the
failures that can happen on this rig, where Redis and SQLite are healthy.
Anything else (a JSON type error, the server's own "500 Internal Server
Error" page, a repository failure) is a fault.
"""

import datetime
import json
import os
import re

import schemathesis
from hypothesis import strategies as st

# Texts of 5xx answers that a healthy rig produces by design.
LEGITIMATE_SERVER_FAILURES = [
    # A body not sent as JSON, or not parseable: the handler's generic 500,
    # with or without the handler's own phrase in front.
    re.compile(r"415 Unsupported Media Type: the request body was not sent as JSON"),
    re.compile(r"400 Bad Request: the request body is not valid JSON"),
    # Envelope groups: a JSON body that is not an object is a failure.
    re.compile(r"^Тело запроса должно быть JSON-объектом$"),
    # Miner commands: a job of that type for that miner is still queued.
    re.compile(r"^Задача \S+ для майнера [\s\S]+ уже поставлена и ещё не выполнена$"),
    # Schedule windows that cannot be written (a null time, a list value).
    re.compile(r"^Ошибка при обновлении расписания$"),
    # The rig's release endpoint is a closed port.
    re.compile(r"^Не удалось получить информацию о последней версии\.$"),
    # The rig has no update script (it runs under a temporary VELKOR_ROOT).
    re.compile(r"^Скрипт не найден$"),
    # A climate sensor created in, or moved to, a group that does not exist:
    # the registry refuses it (foreign key) and the route answers 500.
    re.compile(
        r"^Ошибка (создания|обновления) датчика: Ошибка при (создании|обновлении) "
        r"Sensors_(Humidity|Temperature): FOREIGN KEY constraint failed$"
    ),
    # A meter moved to a number that another meter has: the registry refuses
    # it (unique constraint).
    re.compile(
        r"^Ошибка обновления электрического счетчика: Ошибка при обновлении Elmeters: "
        r"UNIQUE constraint failed: elmeters\.number$"
    ),
    # A frequency changer created with, or moved to, a PID controller that
    # does not exist: the registry refuses the link (foreign key).
    re.compile(
        r"^Ошибка (создания|обновления) Frequency Changer: Ошибка при (создании|обновлении) "
        r"Frequency Changers: FOREIGN KEY constraint failed$"
    ),
    # The frequency changers' statistics route is not implemented (501).
    re.compile(r"^Not implemented$"),
    # A stats window bound that no calendar date of the years 1 to 9999 holds.
    re.compile(
        r"^Ошибка получения статистики датчика( тока| мощности| напряжения)?: "
        r"Параметр (start|end) вне допустимого диапазона дат$"
    ),
]


def _failure_text(response):
    try:
        body = json.loads(response.content)
    except ValueError:
        return None
    if isinstance(body, dict) and isinstance(body.get("error"), str):
        return body["error"]
    return None


@schemathesis.check
def server_error_is_documented_failure(ctx, response, case):
    """A 5xx only as a documented failure answer that this rig can produce."""
    status = response.status_code
    if status < 500:
        return None
    documented = case.operation.definition.raw.get("responses", {})
    if str(status) not in documented and "5XX" not in documented:
        raise AssertionError(f"Undocumented server error {status}")
    text = _failure_text(response)
    if text is None or not any(p.search(text) for p in LEGITIMATE_SERVER_FAILURES):
        raise AssertionError(
            f"Server error {status} that is no failure this rig can cause: "
            f"{response.content[:500].decode('utf-8', 'replace')}"
        )
    return None


# Addresses whose miner records the driver stored in Redis; without them
# GET /api/miners/{ip} would only ever see unknown addresses.
SEEDED_MINERS = [ip for ip in os.environ.get("VELKOR_API_SEEDED_MINERS", "").split(",") if ip]


@schemathesis.hook("before_generate_path_parameters").apply_to(path="/api/miners/{ip}")
def known_miner_addresses(ctx, strategy):
    if not SEEDED_MINERS:
        return strategy
    return st.one_of(strategy, st.sampled_from([{"ip": ip} for ip in SEEDED_MINERS]))


@schemathesis.hook("before_generate_query").apply_to(path="/api/logs")
def todays_log(ctx, strategy):
    # The server writes today's log file; any other day has none.
    today = datetime.date.today()
    return st.one_of(strategy, st.just({"year": today.year, "month": today.month, "day": today.day}))


@schemathesis.hook
def filter_case(ctx, case):
    # A path value the router cannot take (a "/" inside, an empty or
    # non-decimal id, an id of more than 18 digits) reaches no API route at
    # all: such a request gets the web UI page, which is not an answer of the
    # operation being tested. (A filter on the path parameters alone would
    # not reach the boundary cases of the coverage phase.)
    for name, value in (case.path_parameters or {}).items():
        text = str(value)
        if text == "" or "/" in text or "%2f" in text.lower():
            return False
        if name in ("id", "sensor_id", "group_id", "elmeter_id", "frequency_changer_id",
                    "pid_controller_id") and not re.fullmatch(r"\d{1,18}", text):
            return False
    return True
