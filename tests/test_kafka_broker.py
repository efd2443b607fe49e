"""The test broker works for the Kafka client the kestrom modules publish with.

aiokafka 0.8.0 talks the older protocol versions; these tests fail if the
broker dropped them, if auto-created topics did not come up, or if the
single-node settings for the internal topics were wrong (consumer groups and
transactions would then hang until the time-out).
"""

import asyncio
import uuid

import pytest
from aiokafka import AIOKafkaConsumer, AIOKafkaProducer
from aiokafka.structs import TopicPartition

TIMEOUT = 60


def fresh_topic(purpose):
    return f"kestrom-test-{purpose}-{uuid.uuid4().hex[:12]}"


async def consume(bootstrap, topic, count, **config):
    """Reads `count` records of `topic` from the start, in one consumer group,
    commits them and returns (records, committed offset of partition 0)."""
    consumer = AIOKafkaConsumer(
        topic,
        bootstrap_servers=bootstrap,
        group_id=f"{topic}-group",
        auto_offset_reset="earliest",
        enable_auto_commit=False,
        **config,
    )
    await consumer.start()
    try:
        records = []
        async for record in consumer:
            records.append(record)
            if len(records) == count:
                break
        await consumer.commit()
        committed = await consumer.committed(TopicPartition(topic, 0))
        return records, committed
    finally:
        await consumer.stop()


@pytest.mark.asyncio
async def test_keyed_records_round_trip_in_order(kafka_bootstrap):
    topic = fresh_topic("roundtrip")
    # Repeated and missing keys, an empty and a binary value: all must come
    # back byte for byte and in the order sent.
    sent = [
        (b"order-1", b"created"),
        (b"order-2", b"created"),
        (b"order-1", b"paid"),
        (None, b"no key"),
        (b"order-2", b""),
        (b"\x00\xff", bytes(range(256))),
    ]

    async def scenario():
        producer = AIOKafkaProducer(bootstrap_servers=kafka_bootstrap, acks=1)
        await producer.start()
        try:
            metas = []
            for key, value in sent:
                metas.append(await producer.send_and_wait(topic, value, key=key))
        finally:
            await producer.stop()
        records, committed = await consume(kafka_bootstrap, topic, len(sent))
        return metas, records, committed

    metas, records, committed = await asyncio.wait_for(scenario(), TIMEOUT)

    # Auto-created with one partition, offsets handed out in send order.
    assert [(m.partition, m.offset) for m in metas] == [(0, i) for i in range(len(sent))]
    assert [(r.key, r.value) for r in records] == sent
    assert [(r.partition, r.offset) for r in records] == [(0, i) for i in range(len(sent))]
    # The group coordinator stored the commit (offsets topic is usable).
    assert committed == len(sent)


@pytest.mark.asyncio
async def test_read_committed_skips_aborted_transaction(kafka_bootstrap):
    topic = fresh_topic("txn")

    async def scenario():
        producer = AIOKafkaProducer(
            bootstrap_servers=kafka_bootstrap,
            transactional_id=f"{topic}-producer",
            enable_idempotence=True,
        )
        await producer.start()
        try:
            async with producer.transaction():
                await producer.send_and_wait(topic, b"first", key=b"k")
            with pytest.raises(RuntimeError, match="abort me"):
                async with producer.transaction():
                    await producer.send_and_wait(topic, b"aborted", key=b"k")
                    raise RuntimeError("abort me")
            async with producer.transaction():
                await producer.send_and_wait(topic, b"second", key=b"k")
        finally:
            await producer.stop()
        records, _ = await consume(
            kafka_bootstrap, topic, 2, isolation_level="read_committed"
        )
        return records

    records = await asyncio.wait_for(scenario(), TIMEOUT)

    assert [r.value for r in records] == [b"first", b"second"]
