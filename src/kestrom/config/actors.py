"""Configuration of the kestrom actors.

Each actor takes one of these objects; the framework's actor base keeps
``config.dict()`` as the actor's configuration mapping, and the actors read
the fields named below.
"""

from typing import List, Optional

from nautilus_trader.common.config import ActorConfig
from pydantic import validator


class PubSubConfig(ActorConfig):
    """
    Configuration of a relay actor.

    Parameters
    ----------
    topic_filters : list[str], optional
        The message-bus topic filters the actor subscribes to when it starts
        (the bus's wildcard patterns). By default the framework's order and
        position event topics of every strategy.
    """

    topic_filters: Optional[List[str]] = ["events.order*", "events.position*"]


class KafkaConfig(PubSubConfig):
    """
    Configuration of the Kafka relay actor.

    Parameters
    ----------
    schema_registry : str, optional
        The schema registry's address, for example ``"http://127.0.0.1:8081"``.
    bootstrap_servers : str or list[str]
        The Kafka brokers to bootstrap from, ``"HOST:PORT"`` each.
    security_protocol : str
        The Kafka security protocol: "PLAINTEXT", the only one the relay's
        producer can use (it is built without an SSL context or SASL
        credentials); any other value is refused when the configuration is
        made.
    """

    schema_registry: Optional[str] = "http://127.0.0.1:8081"
    bootstrap_servers: object = "127.0.0.1:9092"
    security_protocol: str = "PLAINTEXT"

    @validator("security_protocol")
    def _plaintext_only(cls, value):
        # The producer is built with no SSL context and no SASL credentials:
        # any other protocol would fail every send.
        if value != "PLAINTEXT":
            raise ValueError(f'the only security_protocol supported is "PLAINTEXT", not {value!r}')
        return value


class ExposerConfig(ActorConfig):
    """
    Configuration of the HTTP exposer actor.

    Parameters
    ----------
    host : str
        The address the HTTP server listens on.
    port : int
        The TCP port the HTTP server listens on.
    """

    host: str = "127.0.0.1"
    port: int = 8080
