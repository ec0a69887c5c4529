-- Paid orders with an amount, typed for the reports.
CREATE OR REPLACE TABLE orders_clean AS
SELECT order_id::INTEGER AS order_id,
       customer,
       order_date::DATE AS order_date,
       amount::DECIMAL(10, 2) AS amount
FROM raw_orders
WHERE status = 'paid' AND amount IS NOT NULL;
