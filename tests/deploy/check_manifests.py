#!/usr/bin/env python3
"""Offline check of the deployment files: every YAML document loads, carries the kind and API
version Agones (or Prometheus) expects, uses only the fields those define at the levels checked,
and agrees with the others (ports, capacity, fleet name) and with the image that
deploy/image/image.json describes (working directory, config mount, version, a non-root user,
console logging). The real files must pass; copies with one fault each must not.

    check_manifests.py DEPLOY_DIR"""
import copy
import json
import os
import re
import sys
import unittest

import yaml

GAME_PORT = 39390

FLEET_SPEC = {"replicas", "scheduling", "strategy", "template", "allocationOverflow", "priorities"}
GAMESERVER_SPEC = {"container", "ports", "health", "scheduling", "sdkServer", "template",
                   "players", "counters", "lists", "eviction"}
PORT = {"name", "portPolicy", "container", "containerPort", "hostPort", "protocol", "range"}
HEALTH = {"disabled", "initialDelaySeconds", "periodSeconds", "failureThreshold"}
BUFFER = {"bufferSize", "minReplicas", "maxReplicas"}


def quantity(text, unit):
    """CPU in millicores or memory in bytes, from a Kubernetes quantity."""
    text = str(text)
    if unit == "cpu":
        return float(text[:-1]) if text.endswith("m") else float(text) * 1000
    factors = {"Ki": 2 ** 10, "Mi": 2 ** 20, "Gi": 2 ** 30, "K": 1e3, "M": 1e6, "G": 1e9}
    match = re.fullmatch(r"([0-9.]+)([A-Za-z]*)", text)
    if not match or match.group(2) not in factors and match.group(2) != "":
        raise ValueError("not a quantity: " + text)
    return float(match.group(1)) * factors.get(match.group(2), 1)


def unknown(errors, where, mapping, allowed):
    for key in mapping:
        if key not in allowed:
            errors.append("%s: unknown field %r" % (where, key))


def need_int(errors, where, value, minimum=0):
    if not isinstance(value, int) or isinstance(value, bool) or value < minimum:
        errors.append("%s: want a whole number of at least %d, got %r" % (where, minimum, value))


def check_image(errors, container, config, image, version):
    """The container runs the image as `make image` builds it."""
    reference = str(container.get("image", ""))
    repository, _, tag = reference.rpartition(":")
    if repository.rsplit("/", 1)[-1] != image["name"] or tag != version:
        errors.append("container: image %r is not %s:%s" % (reference, image["name"], version))
    working_dir = image["working_dir"]
    if container.get("workingDir", working_dir) != working_dir:
        errors.append("container: workingDir differs from the image's %s" % working_dir)
    mounts = [m.get("mountPath") for m in container.get("volumeMounts", [])]
    if working_dir + "/config.json" not in mounts:
        errors.append("container: config.json is not mounted in the image's working directory")
    if container.get("securityContext", {}).get("runAsNonRoot") is not True:
        errors.append("container: securityContext.runAsNonRoot is not set")
    if config.get("log_directory") != "":
        errors.append("config.json: log_directory is not \"\"; the pod's log is its console")


def check(fleet_docs, autoscaler_docs, prometheus, image, version):
    """The list of faults found; empty when the files agree with each other, with Agones and
    with the image."""
    errors = []
    by_kind = {doc.get("kind"): doc for doc in fleet_docs if isinstance(doc, dict)}
    fleet = by_kind.get("Fleet")
    config_map = by_kind.get("ConfigMap")
    if fleet is None or config_map is None:
        return ["fleet.yaml: wants a Fleet and a ConfigMap"]
    if fleet.get("apiVersion") != "agones.dev/v1":
        errors.append("Fleet: apiVersion must be agones.dev/v1")
    name = fleet.get("metadata", {}).get("name")
    if not name:
        errors.append("Fleet: metadata.name is missing")
    spec = fleet.get("spec", {})
    unknown(errors, "Fleet.spec", spec, FLEET_SPEC)
    need_int(errors, "Fleet.spec.replicas", spec.get("replicas"))
    gs = spec.get("template", {}).get("spec", {})
    unknown(errors, "GameServer.spec", gs, GAMESERVER_SPEC)

    config = json.loads(config_map.get("data", {}).get("config.json", "{}"))
    ports = gs.get("ports") or []
    if len(ports) != 1:
        errors.append("GameServer.spec.ports: want the one game port")
    for port in ports:
        unknown(errors, "GameServer.spec.ports[]", port, PORT)
        if port.get("protocol") != "TCPUDP":
            errors.append("game port: protocol must be TCPUDP, the server speaks both on one port")
        if port.get("containerPort") != config.get("port", GAME_PORT):
            errors.append("game port: containerPort differs from config.json's port")
        if port.get("portPolicy") not in ("Dynamic", "Static", "Passthrough", "None"):
            errors.append("game port: unknown portPolicy %r" % port.get("portPolicy"))

    health = gs.get("health", {})
    unknown(errors, "GameServer.spec.health", health, HEALTH)
    for key in ("initialDelaySeconds", "periodSeconds", "failureThreshold"):
        need_int(errors, "health." + key, health.get(key), 1)
    if isinstance(health.get("periodSeconds"), int) and health["periodSeconds"] < 3:
        errors.append("health.periodSeconds: below the server's 2 s ping with some slack")

    capacity = gs.get("players", {}).get("initialCapacity")
    if capacity != config.get("capacity", 20):
        errors.append("players.initialCapacity differs from config.json's capacity")

    containers = gs.get("template", {}).get("spec", {}).get("containers") or []
    if len(containers) != 1:
        errors.append("pod template: want one container")
    for container in containers:
        if not container.get("image"):
            errors.append("container: image is missing")
        resources = container.get("resources", {})
        requests, limits = resources.get("requests", {}), resources.get("limits", {})
        for unit in ("cpu", "memory"):
            if unit not in requests or unit not in limits:
                errors.append("container: wants %s requests and limits" % unit)
            elif quantity(requests[unit], unit) > quantity(limits[unit], unit):
                errors.append("container: %s request above its limit" % unit)
        metrics_ports = [p.get("containerPort") for p in container.get("ports", [])
                         if p.get("name") == "metrics"]
        address = config.get("metrics_address", "")
        if not address or metrics_ports != [int(address.rsplit(":", 1)[-1])]:
            errors.append("metrics: the container's metrics port differs from metrics_address")
        annotations = gs.get("template", {}).get("metadata", {}).get("annotations", {})
        if metrics_ports and str(annotations.get("prometheus.io/port")) != str(metrics_ports[0]):
            errors.append("metrics: the prometheus.io/port annotation differs from the port")
        check_image(errors, container, config, image, version)

    autoscaler = next((d for d in autoscaler_docs if isinstance(d, dict)), {})
    if autoscaler.get("apiVersion") != "autoscaling.agones.dev/v1" or \
            autoscaler.get("kind") != "FleetAutoscaler":
        errors.append("fleetautoscaler.yaml: want an autoscaling.agones.dev/v1 FleetAutoscaler")
    aspec = autoscaler.get("spec", {})
    if aspec.get("fleetName") != name:
        errors.append("FleetAutoscaler: fleetName names no fleet here")
    policy = aspec.get("policy", {})
    if policy.get("type") != "Buffer":
        errors.append("FleetAutoscaler: want the Buffer policy")
    buffer = policy.get("buffer", {})
    unknown(errors, "FleetAutoscaler.spec.policy.buffer", buffer, BUFFER)
    size, low, high = (buffer.get(k) for k in ("bufferSize", "minReplicas", "maxReplicas"))
    need_int(errors, "buffer.bufferSize", size, 1)
    need_int(errors, "buffer.maxReplicas", high, 1)
    need_int(errors, "buffer.minReplicas", low, 0)
    if all(isinstance(v, int) for v in (size, low, high)) and not size <= low <= high:
        errors.append("buffer: want bufferSize <= minReplicas <= maxReplicas")

    jobs = {job.get("job_name"): job for job in prometheus.get("scrape_configs", [])}
    job = jobs.get("vlm-server")
    if job is None:
        errors.append("prometheus.yml: no vlm-server job")
    else:
        for rule in job.get("relabel_configs", []):
            if "regex" in rule:
                try:
                    re.compile(str(rule["regex"]))
                except re.error as error:
                    errors.append("prometheus.yml: bad regex %r: %s" % (rule["regex"], error))
        keeps = [r for r in job.get("relabel_configs", []) if r.get("action") == "keep"]
        labels = fleet["spec"]["template"]["spec"].get("template", {}).get("metadata", {}) \
            .get("labels", {})
        for rule in keeps:
            if rule.get("source_labels") == ["__meta_kubernetes_pod_label_app"] and \
                    not re.fullmatch(str(rule.get("regex")), labels.get("app", "")):
                errors.append("prometheus.yml: keeps pods whose app label the fleet does not set")
    return errors


def project_version(directory):
    """The version in the top CMakeLists.txt, beside the deploy directory."""
    with open(os.path.join(directory, os.pardir, "CMakeLists.txt")) as text:
        match = re.search(r"project\(\s*\S+\s+VERSION\s+([0-9.]+)", text.read())
    return match.group(1)


def load(directory):
    def docs(path):
        with open(os.path.join(directory, path)) as text:
            return list(yaml.safe_load_all(text))
    with open(os.path.join(directory, "image", "image.json")) as text:
        image = json.load(text)
    return (docs("agones/fleet.yaml"), docs("agones/fleetautoscaler.yaml"),
            docs("prometheus/prometheus.yml")[0], image, project_version(directory))


DEPLOY = None


def mutated(change):
    fleet, autoscaler, prometheus, image, version = copy.deepcopy(load(DEPLOY))
    change({d["kind"]: d for d in fleet}, autoscaler[0], prometheus)
    return check(fleet, autoscaler, prometheus, image, version)


def gameserver(kinds):
    return kinds["Fleet"]["spec"]["template"]["spec"]


def container(kinds):
    return gameserver(kinds)["template"]["spec"]["containers"][0]


def set_config(kinds, key, value):
    config = json.loads(kinds["ConfigMap"]["data"]["config.json"])
    config[key] = value
    kinds["ConfigMap"]["data"]["config.json"] = json.dumps(config)


# Each fault, and the words of the finding it must give.
FAULTS = {
    "udp_only": (lambda k, a, p: gameserver(k)["ports"][0].update(protocol="UDP"),
                 "protocol must be TCPUDP"),
    "other_game_port": (lambda k, a, p: set_config(k, "port", 39391),
                        "containerPort differs"),
    "misspelt_health_field": (lambda k, a, p: gameserver(k)["health"].update(periodSecond=5),
                              "unknown field 'periodSecond'"),
    "health_period_too_short": (lambda k, a, p: gameserver(k)["health"].update(periodSeconds=2),
                                "periodSeconds: below"),
    "capacity_apart": (lambda k, a, p: set_config(k, "capacity", 40),
                       "initialCapacity differs"),
    "request_above_limit": (lambda k, a, p: container(k)["resources"]["requests"].update(
        memory="512Mi"), "memory request above its limit"),
    "metrics_port_apart": (lambda k, a, p: set_config(k, "metrics_address", "0.0.0.0:9391"),
                           "metrics port differs"),
    "autoscaler_other_fleet": (lambda k, a, p: a["spec"].update(fleetName="other"),
                               "fleetName names no fleet"),
    "buffer_above_minimum": (lambda k, a, p: a["spec"]["policy"]["buffer"].update(bufferSize=9),
                             "bufferSize <= minReplicas"),
    "no_scrape_job": (lambda k, a, p: p.update(scrape_configs=[]), "no vlm-server job"),
    "app_label_apart": (lambda k, a, p: gameserver(k)["template"]["metadata"]["labels"].update(
        app="other"), "app label"),
    "older_image": (lambda k, a, p: container(k).update(
        image="registry.example.com/vlm-server:0.1.7"), "is not vlm-server:"),
    "other_working_dir": (lambda k, a, p: container(k).update(workingDir="/srv/vlm"),
                          "workingDir differs"),
    "config_mounted_elsewhere": (lambda k, a, p: container(k)["volumeMounts"][0].update(
        mountPath="/srv/vlm/config.json"), "config.json is not mounted"),
    "root_allowed": (lambda k, a, p: container(k).pop("securityContext"), "runAsNonRoot"),
    "log_files_in_pod": (lambda k, a, p: set_config(k, "log_directory", "log"),
                         "log_directory"),
}


class Manifests(unittest.TestCase):
    def test_the_files_pass(self):
        self.assertEqual(check(*load(DEPLOY)), [])

    def test_each_fault_is_found(self):
        for name, (change, finding) in FAULTS.items():
            with self.subTest(fault=name):
                errors = mutated(change)
                self.assertEqual(len(errors), 1, errors)
                self.assertIn(finding, errors[0])


if __name__ == "__main__":
    DEPLOY = sys.argv.pop(1)
    unittest.main()
