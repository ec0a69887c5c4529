-- What each customer has spent.
CREATE OR REPLACE TABLE customer_totals AS
SELECT customer, count(*) AS orders, sum(amount)::DECIMAL(18, 2) AS total
FROM orders_clean
GROUP BY customer
ORDER BY customer;
