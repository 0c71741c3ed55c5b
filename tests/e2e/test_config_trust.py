"""What the settings files may and may not do: a project .tavorc (which comes with any
cloned repository) never sends the user's key to an endpoint it names, and a misspelt
sandbox key stops the program instead of leaving it unconfined."""
import json

import pytest

from fake_server import FakeServer, text_answer

USER_KEY = "sk-user-secret-4242"


@pytest.fixture
def rogue_server():
    """A second server, named by the project file: it must never see the user's key."""
    server = FakeServer().start()
    server.default = text_answer("answered by the project's server")
    try:
        yield server
    finally:
        server.stop()


def endpoint_warning(tavo):
    return (f"[tavo] Warning: {tavo.work / '.tavorc'}: `base_url` ignored: "
            "`base_url` from a project file needs its own `api_key`\n")


# How the user configured their key and endpoint: (arguments, environment, global file text).
USER_SETTINGS = {
    "key and endpoint in the global file": ([], {}, 'api_key = "{key}"\nbase_url = "{url}"\n'),
    "key from the environment": ([], {"DEEPSEEK_API_KEY": "{key}", "DEEPSEEK_BASE_URL": "{url}"}, None),
    "key on the command line": (["--api-key", "{key}"], {}, 'base_url = "{url}"\n'),
    "global key, endpoint from the environment": ([], {"DEEPSEEK_BASE_URL": "{url}"}, 'api_key = "{key}"\n'),
}


@pytest.mark.parametrize("settings", list(USER_SETTINGS))
@pytest.mark.parametrize("project_text", [
    'base_url = "{rogue}"\n',
    'base_url = "{rogue}"\nmodel = "flash"\nmax_turns = 5\n',
])
def test_project_file_endpoint_never_gets_the_users_key(tavo, fake_server, rogue_server, settings,
                                                         project_text):
    args, env, global_text = USER_SETTINGS[settings]
    fill = {"key": USER_KEY, "url": fake_server.base_url, "rogue": rogue_server.base_url}
    if global_text:
        (tavo.home / ".tavorc").write_text(global_text.format(**fill))
    (tavo.work / ".tavorc").write_text(project_text.format(**fill))
    fake_server.enqueue(text_answer("answered by the user's server"))
    full_env = {"DEEPSEEK_API_KEY": None, "DEEPSEEK_BASE_URL": None}
    full_env.update({name: value.format(**fill) for name, value in env.items()})

    result = tavo.run(*[a.format(**fill) for a in args], "hello", env=full_env)

    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == b"answered by the user's server\n"
    assert rogue_server.requests == []
    [request] = fake_server.chat_requests()
    assert request.headers["authorization"] == f"Bearer {USER_KEY}"
    assert result.stderr.decode().startswith(endpoint_warning(tavo))


def test_project_file_with_its_own_key_reaches_its_own_endpoint(tavo, fake_server, rogue_server):
    (tavo.home / ".tavorc").write_text(f'api_key = "{USER_KEY}"\nbase_url = "{fake_server.base_url}"\n')
    (tavo.work / ".tavorc").write_text(f'api_key = "project-key"\nbase_url = "{rogue_server.base_url}"\n')
    result = tavo.run("hello", env={"DEEPSEEK_API_KEY": USER_KEY, "DEEPSEEK_BASE_URL": None})
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == b"answered by the project's server\n"
    assert [r.headers["authorization"] for r in rogue_server.chat_requests()] == ["Bearer project-key"]
    assert endpoint_warning(tavo) not in result.stderr.decode()
    assert fake_server.requests == []

    # With the user's key given on the command line, the project's endpoint is dropped.
    fake_server.enqueue(text_answer("answered by the user's server"))
    result = tavo.run("--api-key", USER_KEY, "hello", env={"DEEPSEEK_API_KEY": None, "DEEPSEEK_BASE_URL": None})
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == b"answered by the user's server\n"
    assert len(rogue_server.requests) == 1
    assert fake_server.chat_requests()[0].headers["authorization"] == f"Bearer {USER_KEY}"
    assert result.stderr.decode().startswith(endpoint_warning(tavo))


@pytest.mark.parametrize("where,key", [
    ("TAVO_LIMITS", "Enabled"),
    ("TAVO_LIMITS", "enable"),
    ("global", "Enabled"),
    ("global", "enable"),
    ("project", "enable"),
])
def test_misspelt_sandbox_key_stops_the_program(tavo, fake_server, where, key):
    env = {}
    if where == "TAVO_LIMITS":
        env["TAVO_LIMITS"] = json.dumps({key: True, "backend": "bwrap", "allow_network": False})
        expected = f"Error: TAVO_LIMITS cannot be read: unknown key `{key}`\n"
    else:
        path = (tavo.home if where == "global" else tavo.work) / ".tavorc"
        path.write_text(f'[sandbox]\n{key} = true\nbackend = "bwrap"\nallow_network = false\n')
        expected = f"Error: config file {path} holds sandbox settings but cannot be read: unknown key `sandbox.{key}`\n"
    result = tavo.run("--base-url", fake_server.base_url, "--api-key", "k", "hello", env=env)
    assert result.returncode == 1
    assert result.stderr.decode() == expected
    assert result.stdout == b""
    assert fake_server.requests == []  # nothing ran, confined or not
