"""The actors' configuration classes on the framework's ActorConfig."""

import pydantic
import pytest
from nautilus_trader.common.actor import Actor
from nautilus_trader.common.config import ActorConfig

from kestrom.config.actors import ExposerConfig, KafkaConfig, PubSubConfig


@pytest.mark.parametrize(
    "config_class, expected",
    [
        (PubSubConfig, {"topic_filters": ["events.order*", "events.position*"]}),
        (
            KafkaConfig,
            {
                "topic_filters": ["events.order*", "events.position*"],
                "schema_registry": "http://127.0.0.1:8081",
                "bootstrap_servers": "127.0.0.1:9092",
                "security_protocol": "PLAINTEXT",
            },
        ),
        (ExposerConfig, {"host": "127.0.0.1", "port": 8080}),
    ],
)
def test_defaults_are_a_local_node_and_reach_the_actor_config_mapping(config_class, expected):
    config = config_class()
    assert isinstance(config, ActorConfig)
    for name, value in expected.items():
        assert getattr(config, name) == value
    # The framework's actor base keeps config.dict() as its configuration
    # mapping: every declared field is a key of it.
    actor = Actor(config)
    assert isinstance(actor, Actor)
    assert config.dict() == {"component_id": None, **expected}


def test_default_topic_filters_are_not_shared_between_objects():
    first, second = PubSubConfig(), PubSubConfig()
    first.topic_filters.append("data.*")
    assert second.topic_filters == ["events.order*", "events.position*"]


def test_kafka_config_is_a_pubsub_config_and_validates_its_fields():
    assert issubclass(KafkaConfig, PubSubConfig)
    config = KafkaConfig(bootstrap_servers=["127.0.0.1:1", "127.0.0.1:2"], topic_filters=[])
    assert config.bootstrap_servers == ["127.0.0.1:1", "127.0.0.1:2"]
    with pytest.raises(pydantic.ValidationError):
        ExposerConfig(port="not a port")


@pytest.mark.parametrize("protocol", ["SSL", "SASL_SSL", "SASL_PLAINTEXT", "plaintext", "bogus"])
def test_kafka_config_refuses_a_security_protocol_the_producer_cannot_use(protocol):
    # The relay's producer has no SSL context and no SASL credentials.
    with pytest.raises(pydantic.ValidationError, match='security_protocol supported is "PLAINTEXT"'):
        KafkaConfig(security_protocol=protocol)
    assert KafkaConfig(security_protocol="PLAINTEXT").security_protocol == "PLAINTEXT"
